/* Declarations for the Linux-side build check only; never used on a Mac.
   Each block names the page of developer.apple.com/documentation/foundation/ it
   was written from; only what the macOS backend uses is declared. */
#pragma once
#include <CoreFoundation/CoreFoundation.h>
#include <check_availability.h>
#include <objc/NSObject.h>

typedef double NSTimeInterval; /* .../foundation/timeinterval */

/* .../foundation/nsdata: bytes, length */
CHECK_MACOS(10.0)
@interface NSData : NSObject
@property(readonly) const void* bytes;
@property(readonly) NSUInteger length;
@end

/* .../foundation/nsstringencoding, .../foundation/nsutf8stringencoding */
typedef NSUInteger NSStringEncoding;
enum : NSUInteger { NSUTF8StringEncoding = 4 };

/* .../foundation/nsstring: stringWithUTF8String:, UTF8String,
   initWithBytes:length:encoding:, precomposedStringWithCanonicalMapping,
   dataUsingEncoding: */
CHECK_MACOS(10.0)
@interface NSString : NSObject
+ (instancetype)stringWithUTF8String:(const char*)nullTerminatedCString;
@property(readonly) const char* UTF8String;
- (instancetype)initWithBytes:(const void*)bytes
                       length:(NSUInteger)len
                     encoding:(NSStringEncoding)encoding;
@property(readonly, copy) NSString* precomposedStringWithCanonicalMapping CHECK_MACOS(10.2);
- (NSData*)dataUsingEncoding:(NSStringEncoding)encoding;
@end

/* .../foundation/nsdate: distantFuture */
CHECK_MACOS(10.0)
@interface NSDate : NSObject
@property(class, readonly, copy) NSDate* distantFuture;
@end

/* .../foundation/nserror: domain, code, localizedDescription */
typedef NSString* NSErrorDomain;
CHECK_MACOS(10.0)
@interface NSError : NSObject
@property(readonly, copy) NSErrorDomain domain;
@property(readonly) NSInteger code;
@property(readonly, copy) NSString* localizedDescription;
@end

/* .../foundation/nsexception: name, reason */
typedef NSString* NSExceptionName;
CHECK_MACOS(10.0)
@interface NSException : NSObject
@property(readonly, copy) NSExceptionName name;
@property(readonly, copy) NSString* reason;
@end

/* .../foundation/nslocale: initWithLocaleIdentifier:, localeIdentifier */
CHECK_MACOS(10.0)
@interface NSLocale : NSObject
- (instancetype)initWithLocaleIdentifier:(NSString*)string;
@property(readonly, copy) NSString* localeIdentifier CHECK_MACOS(10.12);
@end

/* .../foundation/nsoperationqueue: mainQueue */
CHECK_MACOS(10.5)
@interface NSOperationQueue : NSObject
@property(class, readonly, strong) NSOperationQueue* mainQueue CHECK_MACOS(10.6);
@end

/* .../foundation/nsnotification, .../foundation/nsnotificationname,
   .../foundation/nsnotificationcenter: defaultCenter,
   addObserverForName:object:queue:usingBlock:, removeObserver: */
typedef NSString* NSNotificationName;
CHECK_MACOS(10.0)
@interface NSNotification : NSObject
@end
CHECK_MACOS(10.0)
@interface NSNotificationCenter : NSObject
@property(class, readonly, strong) NSNotificationCenter* defaultCenter;
- (id<NSObject>)addObserverForName:(NSNotificationName)name
                            object:(id)obj
                             queue:(NSOperationQueue*)queue
                        usingBlock:(void (^)(NSNotification* notification))block
    CHECK_MACOS(10.6);
- (void)removeObserver:(id)observer;
@end

/* .../foundation/nstimer: scheduledTimerWithTimeInterval:repeats:block: */
CHECK_MACOS(10.0)
@interface NSTimer : NSObject
+ (NSTimer*)scheduledTimerWithTimeInterval:(NSTimeInterval)interval
                                   repeats:(BOOL)repeats
                                     block:(void (^)(NSTimer* timer))block CHECK_MACOS(10.12);
@end

/* .../foundation/nsport: port; .../foundation/nsmachport */
CHECK_MACOS(10.0)
@interface NSPort : NSObject
+ (NSPort*)port;
@end
CHECK_MACOS(10.0)
@interface NSMachPort : NSPort
@end

/* .../foundation/nsrunloop: mainRunLoop, run, addPort:forMode:, runMode:beforeDate:;
   .../foundation/nsrunloopmode, .../foundation/nsdefaultrunloopmode */
typedef NSString* NSRunLoopMode;
CHECK_EXTERN_C NSRunLoopMode const NSDefaultRunLoopMode CHECK_MACOS(10.0);
CHECK_MACOS(10.0)
@interface NSRunLoop : NSObject
@property(class, readonly, strong) NSRunLoop* mainRunLoop CHECK_MACOS(10.5);
- (void)addPort:(NSPort*)aPort forMode:(NSRunLoopMode)mode;
- (void)run;
- (BOOL)runMode:(NSRunLoopMode)mode beforeDate:(NSDate*)limitDate;
@end
