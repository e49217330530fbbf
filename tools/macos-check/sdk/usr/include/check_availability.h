/* Declarations for the Linux-side build check only; never used on a Mac.
   The availability that a documentation page states, as the compiler sees it. */
#pragma once
#define CHECK_MACOS(version) __attribute__((availability(macos, introduced = version)))

#ifdef __cplusplus
#define CHECK_EXTERN_C extern "C"
#else
#define CHECK_EXTERN_C extern
#endif
