/* Declarations for the Linux-side build check only; never used on a Mac.
   From developer.apple.com/documentation/objectivec/ (BOOL, YES, NO, nil). */
#pragma once

/* BOOL is a C bool on Apple silicon and a signed char on Intel Macs. */
#if defined(__arm64__) || defined(__aarch64__)
typedef bool BOOL;
#define YES true
#define NO false
#else
typedef signed char BOOL;
#define YES ((BOOL)1)
#define NO ((BOOL)0)
#endif

#ifndef nil
#ifdef __cplusplus
#define nil nullptr
#else
#define nil ((id)0)
#endif
#endif

typedef long NSInteger;
typedef unsigned long NSUInteger;
