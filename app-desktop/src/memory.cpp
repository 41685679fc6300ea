#include "lorvex/desktop/memory.hpp"

#include <cstdlib>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace lorvex::desktop {

namespace {

constexpr int kMapThreshold = 128 * 1024;
constexpr int kTrimThreshold = 1024 * 1024;
// Freeing a block this large, taken from the arena (below the mapping threshold, above
// the 64 KiB from which a free looks at the top), makes the allocator trim the top of
// the arena it came from.
constexpr std::size_t kNudge = 96 * 1024;

}  // namespace

void set_memory_policy() {
#ifdef __GLIBC__
  ::mallopt(M_MMAP_THRESHOLD, kMapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
#endif
}

void give_back_freed_memory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
  static void* volatile nudge;  // volatile: the pair is not optimised away
  nudge = std::malloc(kNudge);
  std::free(nudge);
  nudge = nullptr;
#endif
}

}  // namespace lorvex::desktop
