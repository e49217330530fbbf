/* Declarations for the Linux-side build check only; never used on a Mac.
   From developer.apple.com/documentation/kernel/ (UInt32, SInt32, OSStatus,
   Float64, Boolean). */
#pragma once
#include <stdint.h>

typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef double Float64;
typedef SInt32 OSStatus;
typedef unsigned char Boolean;
