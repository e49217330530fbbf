/* Declarations for the Linux-side build check only; never used on a Mac.
   From developer.apple.com/documentation/dispatch/dispatch_async and
   .../dispatch/dispatch_get_main_queue. The main queue is the object that
   libdispatch exports as _dispatch_main_q, which dispatch_get_main_queue returns
   (the open-source libdispatch). */
#pragma once
#include <check_availability.h>
#include <objc/NSObject.h>

@protocol OS_dispatch_queue <NSObject>
@end
typedef NSObject<OS_dispatch_queue>* dispatch_queue_t;
typedef void (^dispatch_block_t)(void);

struct dispatch_queue_s;
CHECK_EXTERN_C struct dispatch_queue_s _dispatch_main_q CHECK_MACOS(10.6);

CHECK_EXTERN_C void dispatch_async(dispatch_queue_t queue, dispatch_block_t block) CHECK_MACOS(10.6);

static inline dispatch_queue_t dispatch_get_main_queue(void) {
  return (__bridge dispatch_queue_t)(void*)&_dispatch_main_q;
}
