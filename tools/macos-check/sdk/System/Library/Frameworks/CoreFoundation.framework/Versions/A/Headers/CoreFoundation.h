/* Declarations for the Linux-side build check only; never used on a Mac.
   From developer.apple.com/documentation/corefoundation/: cfstring,
   cfstringgetlength(_:), cfstringgetmaximumsizeforencoding(_:_:),
   cfstringgetcstring(_:_:_:_:), cfstringbuiltinencodings/utf8, cfrelease. */
#pragma once
#include <MacTypes.h>
#include <check_availability.h>

typedef long CFIndex;
typedef UInt32 CFStringEncoding;
typedef const void* CFTypeRef;
typedef const struct __CFString* CFStringRef;

enum { kCFStringEncodingUTF8 = 0x08000100 };

CHECK_EXTERN_C void CFRelease(CFTypeRef cf) CHECK_MACOS(10.0);
CHECK_EXTERN_C CFIndex CFStringGetLength(CFStringRef theString) CHECK_MACOS(10.0);
CHECK_EXTERN_C CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length,
                                                          CFStringEncoding encoding)
    CHECK_MACOS(10.0);
CHECK_EXTERN_C Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize,
                                          CFStringEncoding encoding) CHECK_MACOS(10.0);
