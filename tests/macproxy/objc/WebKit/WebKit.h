// The WebKit API the Mac shell uses (WKWebView and its configuration, the URL scheme
// handler, script messages with reply, content worlds, navigation delegate), declared
// as in WebKit's open-source headers (Source/WebKit/UIProcess/API/Cocoa/WK*.h) for the
// proxy compile on Linux against GNUstep's AppKit, with the availability those headers
// give each declaration (WK_API_AVAILABLE, WK_CLASS_AVAILABLE): the proxy compiles for
// macOS 14 and rejects a use of anything newer outside @available. Nullability
// annotations are left out: this compile does not check them.
#pragma once
#import <Cocoa/Cocoa.h>
#include <os/availability.h>

// Forwards to the shim's API_AVAILABLE, which selects by argument count and accepts one or two
// platforms. With macos(11.3), ios(14.5) the third argument of QV_AVAILABILITY_PICK is
// QV_AVAILABILITY_2, so each platform gets its own attribute. With a third platform, that platform
// itself would land in the selecting position and the expansion would break.
#define WK_API_AVAILABLE(...) API_AVAILABLE(__VA_ARGS__)
// Stands before @interface, where clang accepts attributes for a class. Default visibility keeps
// the class symbol external even when a build hides symbols by default.
#define WK_CLASS_AVAILABLE(...) __attribute__((visibility("default"))) API_AVAILABLE(__VA_ARGS__)

// The interfaces refer to each other in a circle: WKFrameInfo has a WKWebView property, while
// WKWebView comes last and takes a WKFrameInfo. Forward declarations allow the pointer types;
// sending messages needs the full @interface.
@class WKWebView, WKFrameInfo, WKContentWorld, WKNavigation, WKNavigationAction, WKNavigationResponse,
    WKWebViewConfiguration, WKUserContentController, WKScriptMessage, WKSecurityOrigin;

// The underlying type has to be signed because WKNavigationTypeOther is -1.
typedef NS_ENUM(NSInteger, WKNavigationType) {
  // Counting starts at 0 and follows the order of the lines, so a reload is 3 and a resubmitted
  // form is 4. Inserting or moving a name would shift the values after it.
  WKNavigationTypeLinkActivated,
  WKNavigationTypeFormSubmitted,
  WKNavigationTypeBackForward,
  WKNavigationTypeReload,
  WKNavigationTypeFormResubmitted,
  WKNavigationTypeOther = -1,
};

// The answer a navigation delegate passes to its decisionHandler before a request is made.
typedef NS_ENUM(NSInteger, WKNavigationActionPolicy) {
  // Cancel is 0, so a zero-initialised policy refuses the navigation. Download is 2 and has an
  // availability of its own; 11.3 is below the macOS 14 target, so it needs no @available check.
  WKNavigationActionPolicyCancel,
  WKNavigationActionPolicyAllow,
  WKNavigationActionPolicyDownload WK_API_AVAILABLE(macos(11.3), ios(14.5)),
};

// Has the same values as WKNavigationActionPolicy (0, 1, 2) but is a separate type, because the
// block that decides on a response takes this one.
typedef NS_ENUM(NSInteger, WKNavigationResponsePolicy) {
  WKNavigationResponsePolicyCancel,
  WKNavigationResponsePolicyAllow,
  WKNavigationResponsePolicyDownload WK_API_AVAILABLE(macos(11.3), ios(14.5)),
};

// Chooses when a WKUserScript runs: at the start, before the page's own scripts, or once the
// document has been parsed.
typedef NS_ENUM(NSInteger, WKUserScriptInjectionTime) {
  WKUserScriptInjectionTimeAtDocumentStart,
  WKUserScriptInjectionTimeAtDocumentEnd,
};

WK_CLASS_AVAILABLE(macos(10.11), ios(9.0))
@interface WKSecurityOrigin : NSObject
@property(nonatomic, readonly, copy) NSString* protocol;
@property(nonatomic, readonly, copy) NSString* host;
// WebKit reports 0 when the origin uses the default port of its protocol, so https on 443 reads as
// 0 here.
@property(nonatomic, readonly) NSInteger port;
@end

WK_CLASS_AVAILABLE(macos(10.10), ios(8.0))
@interface WKFrameInfo : NSObject <NSCopying>
@property(nonatomic, readonly, getter=isMainFrame) BOOL mainFrame;
@property(nonatomic, readonly, copy) NSURLRequest* request;
// Carries its own attribute because it came later than the class: macOS 10.11 against 10.10.
@property(nonatomic, readonly) WKSecurityOrigin* securityOrigin WK_API_AVAILABLE(macos(10.11), ios(9.0));
// Weak, so a retained frame info does not keep its web view alive and this turns nil once the view
// is gone. Code that uses it more than once should first take a strong local reference.
@property(nonatomic, readonly, weak) WKWebView* webView WK_API_AVAILABLE(macos(11.0), ios(14.0));
@end

WK_CLASS_AVAILABLE(macos(11.0), ios(14.0))
@interface WKContentWorld : NSObject
@property(class, nonatomic, readonly) WKContentWorld* pageWorld;
// A world apart from the page's: scripts here share the DOM with the page but not its JavaScript
// globals.
@property(class, nonatomic, readonly) WKContentWorld* defaultClientWorld;
+ (WKContentWorld*)worldWithName:(NSString*)name;
@property(nonatomic, readonly, copy) NSString* name;
@end

WK_CLASS_AVAILABLE(macos(10.10), ios(8.0))
@interface WKNavigation : NSObject
@end

WK_CLASS_AVAILABLE(macos(10.10), ios(8.0))
@interface WKNavigationAction : NSObject
@property(nonatomic, readonly, copy) WKFrameInfo* sourceFrame;
// Nil when the navigation asks for a new window, so test it before reading mainFrame; a message to
// nil would answer NO.
@property(nonatomic, readonly, copy) WKFrameInfo* targetFrame;
@property(nonatomic, readonly) WKNavigationType navigationType;
@property(nonatomic, readonly, copy) NSURLRequest* request;
// A bit mask to be tested with & against the NSEventModifierFlag names in Cocoa.h. Command with
// Shift is 1 << 20 | 1 << 17, or 0x120000, so comparing for equality with one flag would miss it.
@property(nonatomic, readonly) NSEventModifierFlags modifierFlags;
@end

WK_CLASS_AVAILABLE(macos(10.10), ios(8.0))
@interface WKNavigationResponse : NSObject
@property(nonatomic, readonly, getter=isForMainFrame) BOOL forMainFrame;
// Declared as the base class: check for NSHTTPURLResponse before asking for a status code, since a
// URL scheme handler may answer with a plain NSURLResponse.
@property(nonatomic, readonly, copy) NSURLResponse* response;
@end

WK_CLASS_AVAILABLE(macos(10.10), ios(8.0))
@interface WKScriptMessage : NSObject
@property(nonatomic, readonly, copy) id body;
@property(nonatomic, readonly, weak) WKWebView* webView;
@property(nonatomic, readonly, copy) WKFrameInfo* frameInfo;
// The name the handler was registered under, which lets one handler object serve several names.
@property(nonatomic, readonly, copy) NSString* name;
@property(nonatomic, readonly) WKContentWorld* world WK_API_AVAILABLE(macos(11.0), ios(14.0));
@end

@protocol WKScriptMessageHandler <NSObject>
@required
- (void)userContentController:(WKUserContentController*)userContentController
      didReceiveScriptMessage:(WKScriptMessage*)message;
@end

WK_API_AVAILABLE(macos(11.0), ios(14.0))
@protocol WKScriptMessageHandlerWithReply <NSObject>
- (void)userContentController:(WKUserContentController*)userContentController
      didReceiveScriptMessage:(WKScriptMessage*)message
                 replyHandler:(void (^)(id reply, NSString* errorMessage))replyHandler;
@end

WK_CLASS_AVAILABLE(macos(10.10), ios(8.0))
@interface WKUserScript : NSObject <NSCopying>
@property(nonatomic, readonly, copy) NSString* source;
// Read-only, as are the other properties: a script is fixed by its initialiser, and a change means
// adding a new one.
@property(nonatomic, readonly) WKUserScriptInjectionTime injectionTime;
// With NO the script is injected into subframes as well.
@property(nonatomic, readonly, getter=isForMainFrameOnly) BOOL forMainFrameOnly;
- (instancetype)initWithSource:(NSString*)source
                 injectionTime:(WKUserScriptInjectionTime)injectionTime
              forMainFrameOnly:(BOOL)forMainFrameOnly;
- (instancetype)initWithSource:(NSString*)source
                 injectionTime:(WKUserScriptInjectionTime)injectionTime
              forMainFrameOnly:(BOOL)forMainFrameOnly
                inContentWorld:(WKContentWorld*)contentWorld WK_API_AVAILABLE(macos(11.0), ios(14.0));
@end

WK_CLASS_AVAILABLE(macos(10.10), ios(8.0))
@interface WKUserContentController : NSObject <NSSecureCoding>
@property(nonatomic, readonly, copy) NSArray<WKUserScript*>* userScripts;
- (void)addUserScript:(WKUserScript*)userScript;
- (void)removeAllUserScripts;
- (void)addScriptMessageHandler:(id<WKScriptMessageHandler>)scriptMessageHandler
                   contentWorld:(WKContentWorld*)world
                           name:(NSString*)name WK_API_AVAILABLE(macos(11.0), ios(14.0));
- (void)addScriptMessageHandlerWithReply:(id<WKScriptMessageHandlerWithReply>)scriptMessageHandlerWithReply
                            contentWorld:(WKContentWorld*)contentWorld
                                    name:(NSString*)name WK_API_AVAILABLE(macos(11.0), ios(14.0));
- (void)addScriptMessageHandler:(id<WKScriptMessageHandler>)scriptMessageHandler name:(NSString*)name;
- (void)removeScriptMessageHandlerForName:(NSString*)name;
- (void)removeAllScriptMessageHandlers WK_API_AVAILABLE(macos(11.0), ios(14.0));
@end

WK_API_AVAILABLE(macos(10.13), ios(11.0))
@protocol WKURLSchemeTask <NSObject>
@property(nonatomic, readonly, copy) NSURLRequest* request;
- (void)didReceiveResponse:(NSURLResponse*)response;
- (void)didReceiveData:(NSData*)data;
- (void)didFinish;
- (void)didFailWithError:(NSError*)error;
@end

WK_API_AVAILABLE(macos(10.13), ios(11.0))
@protocol WKURLSchemeHandler <NSObject>
- (void)webView:(WKWebView*)webView startURLSchemeTask:(id<WKURLSchemeTask>)urlSchemeTask;
- (void)webView:(WKWebView*)webView stopURLSchemeTask:(id<WKURLSchemeTask>)urlSchemeTask;
@end

WK_CLASS_AVAILABLE(macos(10.10), ios(8.0))
@interface WKPreferences : NSObject <NSSecureCoding>
@property(nonatomic) BOOL javaScriptCanOpenWindowsAutomatically;
@property(nonatomic, getter=isElementFullscreenEnabled) BOOL elementFullscreenEnabled
    WK_API_AVAILABLE(macos(12.3), ios(15.4));
@end

WK_CLASS_AVAILABLE(macos(10.10), ios(8.0))
@interface WKWebViewConfiguration : NSObject <NSSecureCoding, NSCopying>
@property(nonatomic, strong) WKUserContentController* userContentController;
@property(nonatomic, strong) WKPreferences* preferences;
// Set this before the web view is created, because the view takes a copy of its configuration.
@property(nonatomic, copy) NSString* applicationNameForUserAgent WK_API_AVAILABLE(macos(10.11), ios(9.0));
- (void)setURLSchemeHandler:(id<WKURLSchemeHandler>)urlSchemeHandler
               forURLScheme:(NSString*)urlScheme WK_API_AVAILABLE(macos(10.13), ios(11.0));
- (id<WKURLSchemeHandler>)urlSchemeHandlerForURLScheme:(NSString*)urlScheme WK_API_AVAILABLE(macos(10.13), ios(11.0));
@end

@protocol WKNavigationDelegate <NSObject>
@optional
- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationAction:(WKNavigationAction*)navigationAction
                    decisionHandler:(void (^)(WKNavigationActionPolicy))decisionHandler;
- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationResponse:(WKNavigationResponse*)navigationResponse
                      decisionHandler:(void (^)(WKNavigationResponsePolicy))decisionHandler;
- (void)webView:(WKWebView*)webView didStartProvisionalNavigation:(WKNavigation*)navigation;
- (void)webView:(WKWebView*)webView didCommitNavigation:(WKNavigation*)navigation;
- (void)webView:(WKWebView*)webView didFinishNavigation:(WKNavigation*)navigation;
- (void)webView:(WKWebView*)webView didFailNavigation:(WKNavigation*)navigation withError:(NSError*)error;
- (void)webView:(WKWebView*)webView
    didFailProvisionalNavigation:(WKNavigation*)navigation
                       withError:(NSError*)error;
- (void)webViewWebContentProcessDidTerminate:(WKWebView*)webView WK_API_AVAILABLE(macos(10.11), ios(9.0));
@end

@protocol WKUIDelegate <NSObject>
@end

WK_CLASS_AVAILABLE(macos(10.10), ios(8.0))
@interface WKWebView : NSView
- (instancetype)initWithFrame:(NSRect)frame configuration:(WKWebViewConfiguration*)configuration;
// Returns a copy, so changes made to it do not reach the running view. URL scheme handlers must
// therefore be registered before initWithFrame:configuration:.
@property(nonatomic, readonly, copy) WKWebViewConfiguration* configuration;
// Weak, so the owner must hold the delegate elsewhere, or it disappears and its callbacks stop.
@property(nonatomic, weak) id<WKNavigationDelegate> navigationDelegate;
@property(nonatomic, weak) id<WKUIDelegate> UIDelegate;
@property(nonatomic, readonly, copy) NSURL* URL;
@property(nonatomic, readonly, copy) NSString* title;
// The getter is isLoading, but the key for key-value observing is "loading".
@property(nonatomic, readonly, getter=isLoading) BOOL loading;
// Introduced in 13.3, below the macOS 14 target, so it can be set without @available, unlike the
// next property.
@property(nonatomic, getter=isInspectable) BOOL inspectable WK_API_AVAILABLE(macos(13.3), ios(16.4));
// Newer than the deployment target: a use needs @available (the proxy's planted fault).
@property(nonatomic, readonly, getter=isWritingToolsActive) BOOL writingToolsActive
    WK_API_AVAILABLE(macos(15.0), ios(18.0));
- (WKNavigation*)loadRequest:(NSURLRequest*)request;
- (WKNavigation*)loadHTMLString:(NSString*)string baseURL:(NSURL*)baseURL;
- (WKNavigation*)reload;
- (WKNavigation*)reloadFromOrigin;
- (void)stopLoading;
- (void)evaluateJavaScript:(NSString*)javaScriptString completionHandler:(void (^)(id result, NSError* error))completionHandler;
- (void)evaluateJavaScript:(NSString*)javaScriptString
                   inFrame:(WKFrameInfo*)frame
            inContentWorld:(WKContentWorld*)contentWorld
         completionHandler:(void (^)(id result, NSError* error))completionHandler WK_API_AVAILABLE(macos(11.0), ios(14.0));
- (void)callAsyncJavaScript:(NSString*)functionBody
                  arguments:(NSDictionary<NSString*, id>*)arguments
                    inFrame:(WKFrameInfo*)frame
             inContentWorld:(WKContentWorld*)contentWorld
          completionHandler:(void (^)(id result, NSError* error))completionHandler WK_API_AVAILABLE(macos(11.0), ios(14.0));
@end
