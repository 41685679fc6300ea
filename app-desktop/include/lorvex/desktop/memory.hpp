#pragma once
// The C allocator's side of a process whose job threads now and then build answers of
// tens of megabytes (the danmaku of a long video), which must not keep the process at
// its peak once they are gone.

namespace lorvex::desktop {

// Fixes the allocator's thresholds for the process; called once at start-up. Blocks of
// 128 KiB and more are mapped on their own, and unmapped when freed (the answer's text
// and its 1 MiB pieces), and the free top of an arena is given back above 1 MiB. By
// default both thresholds grow with the largest block ever freed, up to tens of MB,
// and then what a large answer freed stays with the process.
void set_memory_policy();

// Gives back to the system what the calling thread's work freed: the free blocks of
// every arena, and the free top of this thread's own arena (which malloc_trim leaves
// alone in every arena but the main one).
void give_back_freed_memory();

}  // namespace lorvex::desktop
