/* Declarations for the Linux-side build check only; never used on a Mac.
   From developer.apple.com/documentation/objectivec/nsobject-swift.class and
   .../objectivec/nsobjectprotocol. The class is the runtime's (libobjc). */
#pragma once
#include <objc/objc.h>

@protocol NSObject
@end

__attribute__((objc_root_class))
@interface NSObject <NSObject> {
  Class isa;
}
+ (instancetype)alloc;
- (instancetype)init;
@end
