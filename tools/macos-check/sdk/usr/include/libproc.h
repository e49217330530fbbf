/* Declarations for the Linux-side build check only; never used on a Mac.
   What the tests read of another process's resource use: proc_pid_rusage and
   the members of rusage_info_v4 they use, from
   developer.apple.com/documentation/kernel/rusage_info_v4 and the proc_pid_rusage
   entry of the system's libproc. Only the members used are declared. */
#pragma once
#include <stdint.h>

#include "check_availability.h"

typedef void* rusage_info_t;
#define RUSAGE_INFO_V4 4
struct rusage_info_v4 {
  uint64_t ri_phys_footprint;
  uint64_t ri_lifetime_max_phys_footprint;
};
CHECK_EXTERN_C int proc_pid_rusage(int pid, int flavor, rusage_info_t* buffer) CHECK_MACOS(10.9);
