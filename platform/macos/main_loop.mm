// Main thread only, except post, which any thread may call.
#include "platform/macos/main_loop.h"

#import <Foundation/Foundation.h>
#include <dispatch/dispatch.h>

#include <cstdio>
#include <cstdlib>

#include "platform/grace_exit.h"

namespace macbackend {

// Each work item and each firing drains what it autoreleased at once, wherever
// the loop is in its pass.
void MainRunLoop::post(std::function<void()> work) {
  dispatch_async(dispatch_get_main_queue(), ^{
    @autoreleasepool {
      work();
    }
  });
}

void MainRunLoop::repeatEvery(std::chrono::nanoseconds interval, std::function<void()> fire) {
  // A repeating timer that is late fires once for the slots it missed and keeps
  // its schedule; it is neither kept nor ever invalidated.
  [NSTimer scheduledTimerWithTimeInterval:std::chrono::duration<double>(interval).count()
                                  repeats:YES
                                    block:^(NSTimer*) {
                                      @autoreleasepool {
                                        fire();
                                      }
                                    }];
}

void MainRunLoop::run() {
  NSRunLoop* loop = [NSRunLoop mainRunLoop];
  // A run loop with nothing to wait on returns at once; a port that never
  // receives keeps it waiting for posted work and timers instead of spinning.
  [loop addPort:[NSMachPort port] forMode:NSDefaultRunLoopMode];
  // One pass of the loop at a time, each in a pool of its own: `run` never
  // returns, so a pool around it would never be drained.
  for (;;) {
    @autoreleasepool {
      [loop runMode:NSDefaultRunLoopMode beforeDate:[NSDate distantFuture]];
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
