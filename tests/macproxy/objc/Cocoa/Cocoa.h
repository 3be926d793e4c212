// GNUstep's Cocoa, plus the AppKit API of macOS 10.12 to 14 that the Mac shell uses and
// GNUstep lacks, declared as in Apple's documentation (developer.apple.com/documentation/
// appkit) with the availability it gives (the proxy compiles for macOS 14 and rejects a
// use of anything newer outside @available). Nullability is not declared: this compile
// does not check it.
#pragma once
#include_next <Cocoa/Cocoa.h>
#include <os/availability.h>
#import <AppKit/NSRunningApplication.h>  // NSApplicationActivationPolicy

// NSEventModifierFlags itself is GNUstep's (NSUInteger); the names are macOS 10.12's.
// GNUstep GUI 0.32 declares them (all but Help) itself, older releases none:
// scripts/check-mac-build tells which from the GNUstep headers it compiles against.
#if !QV_GNUSTEP_HAS_MODIFIER_FLAGS
enum {
  NSEventModifierFlagCapsLock = 1 << 16,
  NSEventModifierFlagShift = 1 << 17,
  NSEventModifierFlagControl = 1 << 18,
  NSEventModifierFlagOption = 1 << 19,
  NSEventModifierFlagCommand = 1 << 20,
  NSEventModifierFlagNumericPad = 1 << 21,
  NSEventModifierFlagFunction = 1 << 23,
};
#endif
#if !QV_GNUSTEP_HAS_MODIFIER_FLAG_HELP
enum { NSEventModifierFlagHelp = 1 << 22 };
#endif

typedef NSString* NSUserInterfaceItemIdentifier;

// The alert styles' names of macOS 10.12 (GNUstep has the older NSWarningAlertStyle).
enum {
  NSAlertStyleWarning API_AVAILABLE(macos(10.12)) = 0,
  NSAlertStyleInformational API_AVAILABLE(macos(10.12)) = 1,
  NSAlertStyleCritical API_AVAILABLE(macos(10.12)) = 2,
};

@interface NSApplication (QVNewerAppKit)
- (BOOL)setActivationPolicy:(NSApplicationActivationPolicy)activationPolicy API_AVAILABLE(macos(10.6));
- (NSApplicationActivationPolicy)activationPolicy API_AVAILABLE(macos(10.6));
- (void)activate API_AVAILABLE(macos(14.0));
@end

@interface NSMenuItem (QVNewerAppKit)
@property(copy) NSUserInterfaceItemIdentifier identifier API_AVAILABLE(macos(10.7));
@end

@interface NSView (QVNewerAppKit)
- (void)willOpenMenu:(NSMenu*)menu withEvent:(NSEvent*)event API_AVAILABLE(macos(10.5));
- (void)didCloseMenu:(NSMenu*)menu withEvent:(NSEvent*)event API_AVAILABLE(macos(10.5));
@end

@interface NSAlert (QVNewerAppKit)
- (void)beginSheetModalForWindow:(NSWindow*)sheetWindow
               completionHandler:(void (^)(NSModalResponse returnCode))handler API_AVAILABLE(macos(10.9));
@end
