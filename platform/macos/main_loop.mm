// Main thread only, except post, which any thread may call.
#include "platform/macos/main_loop.h"

#import <Foundation/Foundation.h>
#include <dispatch/dispatch.h>

#include <cstdio>
#include <cstdlib>

#include "platform/grace_exit.h"

namespace macbackend {

void MainRunLoop::post(std::function<void()> work) {
  dispatch_async(dispatch_get_main_queue(), ^{
    work();
  });
}

void MainRunLoop::repeatEvery(std::chrono::nanoseconds interval, std::function<void()> fire) {
  // A repeating timer that is late fires once for the slots it missed and keeps
  // its schedule; it is neither kept nor ever invalidated.
  [NSTimer scheduledTimerWithTimeInterval:std::chrono::duration<double>(interval).count()
                                  repeats:YES
                                    block:^(NSTimer*) {
                                      fire();
                                    }];
}

void MainRunLoop::run() {
  NSRunLoop* loop = [NSRunLoop mainRunLoop];
  // A run loop with nothing to wait on returns at once; a port that never
  // receives keeps it waiting for posted work and timers instead of spinning.
  [loop addPort:[NSMachPort port] forMode:NSDefaultRunLoopMode];
  for (;;) {
    @autoreleasepool {
      [loop run];
    }
  }
}

void RealProcess::exit(int code) {
  std::fflush(stdout);
  std::_Exit(code);
}

void RealProcess::exitAfter(std::chrono::nanoseconds grace, int code) {
  platform::exitOnThreadAfter(grace, code);
}

}  // namespace macbackend
