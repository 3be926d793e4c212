// GNUstep's Cocoa, plus the AppKit API of macOS 10.12 to 14 that the Mac shell uses and
// GNUstep lacks, declared as in Apple's documentation (developer.apple.com/documentation/
// appkit). Availability and nullability are not declared: this compile does not check them.
#pragma once
#include_next <Cocoa/Cocoa.h>
#import <AppKit/NSRunningApplication.h>  // NSApplicationActivationPolicy

// NSEventModifierFlags itself is GNUstep's (NSUInteger); the names are macOS 10.12's.
enum {
  NSEventModifierFlagCapsLock = 1 << 16,
  NSEventModifierFlagShift = 1 << 17,
  NSEventModifierFlagControl = 1 << 18,
  NSEventModifierFlagOption = 1 << 19,
  NSEventModifierFlagCommand = 1 << 20,
  NSEventModifierFlagNumericPad = 1 << 21,
  NSEventModifierFlagHelp = 1 << 22,
  NSEventModifierFlagFunction = 1 << 23,
};

typedef NSString* NSUserInterfaceItemIdentifier;

@interface NSApplication (QVNewerAppKit)
- (BOOL)setActivationPolicy:(NSApplicationActivationPolicy)activationPolicy;
- (NSApplicationActivationPolicy)activationPolicy;
- (void)activate;  // macOS 14
@end

@interface NSMenuItem (QVNewerAppKit)
@property(copy) NSUserInterfaceItemIdentifier identifier;
@end

@interface NSView (QVNewerAppKit)
- (void)willOpenMenu:(NSMenu*)menu withEvent:(NSEvent*)event;
- (void)didCloseMenu:(NSMenu*)menu withEvent:(NSEvent*)event;
@end
