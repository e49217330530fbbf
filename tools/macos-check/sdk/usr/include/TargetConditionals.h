/* Declarations for the Linux-side build check only; never used on a Mac.
   The platform conditionals of a Mac build, as named in the documentation of
   developer.apple.com/documentation/xcode/running-code-on-a-specific-platform-or-os-version. */
#pragma once
#define TARGET_OS_MAC 1
#define TARGET_OS_OSX 1
#define TARGET_OS_IPHONE 0
#define TARGET_OS_IOS 0
#define TARGET_OS_TV 0
#define TARGET_OS_WATCH 0
#define TARGET_OS_VISION 0
#define TARGET_OS_SIMULATOR 0
