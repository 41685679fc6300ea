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

# Test binary for a module. Tests get LORVEX_SOURCE_DIR and LORVEX_BINARY_DIR to find
# scripts and built programs.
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
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS "${T_LABELS}")
endfunction()
