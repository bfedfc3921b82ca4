// Backing the process's heap with transparent huge pages.
//
// A backup run over a large tree holds its record, the previous record and the file list in
// memory at once: a few hundred bytes per file, hundreds of megabytes for a large source, all of
// it touched for the first time during the run. Faulting that in 4 KiB at a time costs more
// than the work done on it (on a virtual machine each fault is a trip through the hypervisor).
// glibc's allocator can ask for 2 MiB pages itself, but only when told so by its tunable
// glibc.malloc.hugetlb=1, which it reads once, at process start; so the program starts itself
// again with the tunable set. The user's own tunables are kept, and the programs this one starts
// see the environment exactly as it was given.
#pragma once

namespace tuckvault::platform {

// Call first thing in main. Returns normally in the process that goes on (the restarted one, or
// this one when the system has no transparent huge pages or the restart cannot be made); never
// returns in the process that restarts.
void use_huge_pages_for_heap(char** argv);

}  // namespace tuckvault::platform
