// The UserNotifications API the Mac shell uses (authorisation, a notification request
// with time-sensitive interruption, presentation while the application is frontmost),
// declared as in Apple's documentation (developer.apple.com/documentation/
// usernotifications) with the availability it gives, for the proxy compile on Linux
// against GNUstep's Foundation. Nullability is not declared: this compile does not
// check it.
#pragma once
#import <Foundation/Foundation.h>
#include <os/availability.h>

// Declares, without implementing anything, the types a notification passes through: a mutable
// content object is filled in, joined with an identifier and a trigger in a request, and handed to
// the notification centre. Permission is reported through completion blocks, either as a BOOL with
// an error or as a settings object whose enums give the details. For a notification about to be
// presented, the delegate reaches the content through the notification's request and answers by
// passing presentation options to the block it was given.
typedef NS_OPTIONS(NSUInteger, UNAuthorizationOptions) {
  UNAuthorizationOptionBadge = (1 << 0),
  UNAuthorizationOptionSound = (1 << 1),
  UNAuthorizationOptionAlert = (1 << 2),
  UNAuthorizationOptionCarPlay = (1 << 3),
  UNAuthorizationOptionCriticalAlert API_AVAILABLE(macos(10.14)) = (1 << 4),
  UNAuthorizationOptionProvidesAppNotificationSettings API_AVAILABLE(macos(10.14)) = (1 << 5),
  UNAuthorizationOptionProvisional API_AVAILABLE(macos(10.14)) = (1 << 6),
} API_AVAILABLE(macos(10.14));

// Values count up from 0, so denied is 1, authorized 2 and provisional 3. A message to a nil
// settings object also returns 0, which reads as not determined.
typedef NS_ENUM(NSInteger, UNAuthorizationStatus) {
  UNAuthorizationStatusNotDetermined = 0,
  UNAuthorizationStatusDenied,
  UNAuthorizationStatusAuthorized,
  UNAuthorizationStatusProvisional API_AVAILABLE(macos(10.14)),
} API_AVAILABLE(macos(10.14));

// Compare with the enabled value (2) rather than testing for non-zero: disabled is 1 and would
// pass as true.
typedef NS_ENUM(NSInteger, UNNotificationSetting) {
  UNNotificationSettingNotSupported = 0,
  UNNotificationSettingDisabled,
  UNNotificationSettingEnabled,
} API_AVAILABLE(macos(10.14));

// The type itself starts at macOS 12, later than the content classes, so the properties that use
// it carry their own availability mark.
typedef NS_ENUM(NSUInteger, UNNotificationInterruptionLevel) {
  UNNotificationInterruptionLevelPassive,
  UNNotificationInterruptionLevelActive,
  UNNotificationInterruptionLevelTimeSensitive,
  UNNotificationInterruptionLevelCritical,
} API_AVAILABLE(macos(12.0));

// Separate bits, combined with OR: list and banner together are 8 | 16 = 24. Those two need macOS
// 11, though the type dates from 10.14.
typedef NS_OPTIONS(NSUInteger, UNNotificationPresentationOptions) {
  UNNotificationPresentationOptionBadge = (1 << 0),
  UNNotificationPresentationOptionSound = (1 << 1),
  UNNotificationPresentationOptionAlert = (1 << 2),  // deprecated in macOS 11
  UNNotificationPresentationOptionList API_AVAILABLE(macos(11.0)) = (1 << 3),
  UNNotificationPresentationOptionBanner API_AVAILABLE(macos(11.0)) = (1 << 4),
} API_AVAILABLE(macos(10.14));

API_AVAILABLE(macos(10.14))
@interface UNNotificationSound : NSObject <NSCopying>
+ (instancetype)defaultSound;
@end

API_AVAILABLE(macos(10.14))
@interface UNNotificationContent : NSObject <NSCopying, NSMutableCopying>
@property(readonly, copy) NSString* title;
@property(readonly, copy) NSString* body;
@property(readonly) UNNotificationInterruptionLevel interruptionLevel API_AVAILABLE(macos(12.0));
@end

API_AVAILABLE(macos(10.14))
@interface UNMutableNotificationContent : UNNotificationContent
@property(copy) NSString* title;
// Redeclares the superclass's readonly property as writable, which adds the setter; copy keeps
// later changes to a mutable string passed in from reaching the content.
@property(copy) NSString* body;
@property(copy) UNNotificationSound* sound;
@property(copy) NSString* threadIdentifier;
@property(assign) UNNotificationInterruptionLevel interruptionLevel API_AVAILABLE(macos(12.0));
@end

API_AVAILABLE(macos(10.14))
@interface UNNotificationTrigger : NSObject <NSCopying>
@end

API_AVAILABLE(macos(10.14))
@interface UNNotificationRequest : NSObject <NSCopying>
+ (instancetype)requestWithIdentifier:(NSString*)identifier
                              content:(UNNotificationContent*)content
                              trigger:(UNNotificationTrigger*)trigger;
@property(readonly, copy) NSString* identifier;
@property(readonly, copy) UNNotificationContent* content;
@end

API_AVAILABLE(macos(10.14))
@interface UNNotification : NSObject <NSCopying>
@property(readonly, copy) UNNotificationRequest* request;
@end

API_AVAILABLE(macos(10.14))
@interface UNNotificationSettings : NSObject <NSCopying>
@property(readonly) UNAuthorizationStatus authorizationStatus;
@property(readonly) UNNotificationSetting alertSetting;
@property(readonly) UNNotificationSetting timeSensitiveSetting API_AVAILABLE(macos(12.0));
@end

@class UNUserNotificationCenter;

// The method is optional, so the compiler does not report a class that omits it or misspells its
// selector. The centre holds its delegate weakly: something else must own the object, or the
// property becomes nil.
API_AVAILABLE(macos(10.14))
@protocol UNUserNotificationCenterDelegate <NSObject>
@optional
- (void)userNotificationCenter:(UNUserNotificationCenter*)center
       willPresentNotification:(UNNotification*)notification
         withCompletionHandler:(void (^)(UNNotificationPresentationOptions options))completionHandler;
@end

API_AVAILABLE(macos(10.14))
@interface UNUserNotificationCenter : NSObject
@property(weak) id<UNUserNotificationCenterDelegate> delegate;
+ (UNUserNotificationCenter*)currentNotificationCenter;
- (void)requestAuthorizationWithOptions:(UNAuthorizationOptions)options
                      completionHandler:(void (^)(BOOL granted, NSError* error))completionHandler;
- (void)getNotificationSettingsWithCompletionHandler:(void (^)(UNNotificationSettings* settings))completionHandler;
- (void)addNotificationRequest:(UNNotificationRequest*)request
         withCompletionHandler:(void (^)(NSError* error))completionHandler;
@end
