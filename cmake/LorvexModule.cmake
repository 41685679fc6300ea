# One module = one library from src/*.cpp with public headers in include/,
# plus one GoogleTest binary from tests/*.cpp. Globbing keeps new files from
# touching the build files.
function(lorvex_module name)
  cmake_parse_arguments(M "" "" "EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  foreach(ex IN LISTS M_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ex}")
  endforeach()
  add_library(${name} ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PRIVATE lorvex_warnings)
endfunction()

# How heavy a test is, for ctest -j N: a test counts its PROCESSORS against N, so the
# tests that start heavy child processes neither oversubscribe a busy or 2-core machine
# nor starve one another. TIMEOUT bounds a hang; it is never a speed check (the tests'
# own waits are bounded in minutes too). The load classes, set here and nowhere else:
#   ffmpeg  runs the real ffmpeg or ffprobe: conversions, premuxes, media made for the test
#   window  drives the real GTK/WebKit window: the program, its web and network
#           processes, drawing under Xvfb
# A GoogleTest test takes its class from its suite name's suffix ("...Ffmpeg",
# "...Window"); any other test declares itself after its add_test with
# lorvex_test_load(window e2e_frame ...).
set(LORVEX_TEST_PROCESSORS_ffmpeg 2)
set(LORVEX_TEST_PROCESSORS_window 2)
set(LORVEX_TEST_SUITE_SUFFIX_ffmpeg Ffmpeg)
set(LORVEX_TEST_SUITE_SUFFIX_window Window)
set(LORVEX_TEST_TIMEOUT_plain 300)
set(LORVEX_TEST_TIMEOUT_ffmpeg 900)
set(LORVEX_TEST_TIMEOUT_window 1200)

# Gives the tests the load class `load` (ffmpeg or window): its label added to theirs,
# its processor count and time-out. Call in the folder that added the tests.
function(lorvex_test_load load)
  if(NOT DEFINED LORVEX_TEST_PROCESSORS_${load})
    message(FATAL_ERROR "lorvex_test_load: no load class \"${load}\" (ffmpeg, window)")
  endif()
  foreach(test IN LISTS ARGN)
    set_property(TEST ${test} APPEND PROPERTY LABELS ${load})
    set_property(TEST ${test} PROPERTY PROCESSORS ${LORVEX_TEST_PROCESSORS_${load}})
    set_property(TEST ${test} PROPERTY TIMEOUT ${LORVEX_TEST_TIMEOUT_${load}})
  endforeach()
endfunction()

# Test binary for a module. Tests get LORVEX_SOURCE_DIR and LORVEX_BINARY_DIR to find
# scripts and built programs. Its tests are discovered once per load class: a suite
# whose name ends in a class's suffix gets that class, the rest are plain.
function(lorvex_module_tests name)
  cmake_parse_arguments(T "" "" "LIBS;LABELS" ${ARGN})
  file(GLOB tsrcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT tsrcs)
    return()
  endif()
  add_executable(${name} ${tsrcs})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock lorvex_warnings)
  target_compile_definitions(${name} PRIVATE
    LORVEX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    LORVEX_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(heavy "")
  foreach(load ffmpeg window)
    set(suites "*${LORVEX_TEST_SUITE_SUFFIX_${load}}.*")
    list(APPEND heavy ${suites})
    set(labels ${T_LABELS} ${load})
    gtest_discover_tests(${name} TEST_FILTER ${suites} DISCOVERY_TIMEOUT 60
      PROPERTIES PROCESSORS ${LORVEX_TEST_PROCESSORS_${load}} TIMEOUT ${LORVEX_TEST_TIMEOUT_${load}}
                 LABELS "${labels}")
  endforeach()
  list(JOIN heavy ":" heavy)
  gtest_discover_tests(${name} TEST_FILTER "-${heavy}" DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${LORVEX_TEST_TIMEOUT_plain} LABELS "${T_LABELS}")
endfunction()
