/* Declarations for the Linux-side build check only; never used on a Mac.
   The deployment target as a number (10.15 is 101500), from the compiler's own
   macro, as developer.apple.com/library/archive/technotes/tn2064 describes. */
#pragma once
#define MAC_OS_X_VERSION_10_15 101500
#define MAC_OS_X_VERSION_MIN_REQUIRED __ENVIRONMENT_MAC_OS_X_VERSION_MIN_REQUIRED__
#define MAC_OS_X_VERSION_MAX_ALLOWED MAC_OS_X_VERSION_MIN_REQUIRED
