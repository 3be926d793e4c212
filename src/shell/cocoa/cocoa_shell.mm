// The window shell on macOS: AppKit + WKWebView. It mirrors gtk/gtk_shell.cpp: the
// page from the embedded files through the app:// scheme, commands through a script
// message handler with reply, events through one fixed function (callAsyncJavaScript) on
// the main queue.
// WKWebView has no CORS allow-list, so the page's reads of the pipeline service go
// through the shell (shell/pipeline_relay.h).
#import <Cocoa/Cocoa.h>
#import <UserNotifications/UserNotifications.h>
#import <WebKit/WebKit.h>

#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/config.h"
#include "app/commands.h"
#include "app/lifecycle.h"
#include "platform/credentials.h"
#include "platform/paths.h"
#include "platform/standard_streams.h"
#include "shell/bridge_script.h"
#include "shell/content_loss.h"
#include "shell/event_replay.h"
#include "shell/page_assets.h"
#include "shell/pipeline_relay.h"
#include "shell/relay_script.h"

namespace quorvel {
class CocoaShell;
}

static NSString* ToNS(std::string_view s) {
  return [[NSString alloc] initWithBytes:s.data() length:s.size() encoding:NSUTF8StringEncoding];
}

static bool IsOwnPage(NSURL* url) {
  return url != nil && [url.scheme isEqualToString:@"app"] && [url.host isEqualToString:@"localhost"];
}

// The names under which the page's script reaches the shell.
static NSString* const kCommandHandler = @"quorvel";
static NSString* const kRelayHandler = @"quorvelPipeline";
// Where AppKit remembers the window's frame between runs.
static NSString* const kFrameName = @"QuorvelBridgeMainWindow";

@interface QVSchemeHandler : NSObject <WKURLSchemeHandler>
@end

@implementation QVSchemeHandler
- (void)webView:(WKWebView*)webView startURLSchemeTask:(id<WKURLSchemeTask>)task {
  NSURL* url = task.request.URL;
  const quorvel::EmbeddedFile* file = nullptr;
  if (IsOwnPage(url)) {
    std::string path = url.path.length > 0 ? std::string(url.path.UTF8String) : "/";
    file = quorvel::find_page_file(quorvel::embedded_page_files(), path);
  }
  auto body = file ? quorvel::decompress(*file) : std::unexpected(std::string("Nicht gefunden"));
  if (!body) {
    [task didFailWithError:[NSError errorWithDomain:NSURLErrorDomain code:NSURLErrorFileDoesNotExist userInfo:nil]];
    return;
  }
  NSHTTPURLResponse* response =
      [[NSHTTPURLResponse alloc] initWithURL:url
                                  statusCode:200
                                 HTTPVersion:@"HTTP/1.1"
                                headerFields:@{@"Content-Type" : ToNS(file->mime)}];
  [task didReceiveResponse:response];
  [task didReceiveData:[NSData dataWithBytes:body->data() length:body->size()]];
  [task didFinish];
}
- (void)webView:(WKWebView*)webView stopURLSchemeTask:(id<WKURLSchemeTask>)task {
}
@end

// The page has no use for "Reload": it leaves WKWebView's context menu.
@interface QVWebView : WKWebView
@end

@implementation QVWebView
- (void)willOpenMenu:(NSMenu*)menu withEvent:(NSEvent*)event {
  for (NSMenuItem* item in [menu.itemArray copy]) {
    if ([item.identifier isEqualToString:@"WKMenuItemIdentifierReload"]) [menu removeItem:item];
  }
  [super willOpenMenu:menu withEvent:event];
}
@end

@interface QVWindowController
    : NSObject <NSApplicationDelegate, NSWindowDelegate, WKScriptMessageHandlerWithReply, WKNavigationDelegate,
                UNUserNotificationCenterDelegate>
@property(nonatomic, strong) NSWindow* window;
@property(nonatomic, strong) WKWebView* view;
@property(nonatomic, copy) NSString* label;
@property(nonatomic, assign) quorvel::CocoaShell* shell;
// Held while the bridge runs: no App Nap, no timer coalescing, no idle sleep.
@property(nonatomic, strong) id<NSObject> bridgeActivity;
- (void)bridgeRunning:(BOOL)running;
- (void)loadPage;
- (void)notifyTitle:(NSString*)title body:(NSString*)body;
- (void)requestAttention;
@end

namespace quorvel {

class CocoaShell final : public Shell {
 public:
  void emit(std::string_view event, const Json& payload) noexcept override {
    note_bridge_state(event, payload);
    try {
      auto name = std::make_shared<std::string>(event);
      auto text = std::make_shared<std::string>(dump_compact(payload));
      // The main queue is serial: events keep their order. Every event is kept for the
      // replay; a page still loading gets it with the replay when it has loaded.
      dispatch_async(dispatch_get_main_queue(), ^{
        if (closed) return;  // the quit path has begun: no WebKit call any more
        replay.record(*name, *text);
        if (page_ready) deliver(*name, *text);
      });
    } catch (...) {
    }
  }
  // Main thread. Only the window labelled "main", only while it shows our own page,
  // and never once the quit path has begun.
  bool showing_own_page() const {
    QVWindowController* c = controller;
    return !closed && c.view != nil && [c.label isEqualToString:@"main"] && IsOwnPage(c.view.URL);
  }
  // Main thread. One function body for every event (kDispatchFunction), compiled once;
  // the same path to the web process as the replay's script, so the order holds.
  void deliver(const std::string& event, const std::string& payload) {
    if (!showing_own_page()) return;
    [controller.view callAsyncJavaScript:@(kDispatchFunction)
                               arguments:@{@"event" : ToNS(event), @"payload" : ToNS(payload)}
                                 inFrame:nil
                          inContentWorld:WKContentWorld.pageWorld
                       completionHandler:nil];
  }
  // Main thread.
  void run_in_page(const std::string& script) {
    if (script.empty() || !showing_own_page()) return;
    [controller.view evaluateJavaScript:ToNS(script) completionHandler:nil];
  }
  std::expected<std::filesystem::path, std::string> app_config_dir() const override {
    return app_config_dir_for_user();
  }
  void notify(std::string_view title, std::string_view body) noexcept override {
    try {
      NSString* t = ToNS(std::string(title));
      NSString* b = ToNS(std::string(body));
      dispatch_async(dispatch_get_main_queue(), ^{
        if (closed) return;
        [controller notifyTitle:t body:b];
      });
    } catch (...) {
    }
  }
  void request_attention() noexcept override {
    dispatch_async(dispatch_get_main_queue(), ^{
      if (closed) return;
      [controller requestAttention];
    });
  }

  // A status change tells whether the bridge runs (any state but "stopped"); the
  // controller holds the system activity for exactly that time. Through the main
  // queue, like the events, so the last change wins.
  void note_bridge_state(std::string_view event, const Json& payload) noexcept {
    if (event != "status-changed" || !payload.is_object()) return;
    const auto state = payload.find("state");
    if (state == payload.end() || !state->is_string()) return;
    const BOOL running = state->get_ref<const std::string&>() != "stopped";
    dispatch_async(dispatch_get_main_queue(), ^{
      [controller bridgeRunning:running];
    });
  }

  QVWindowController* controller = nil;
  std::unique_ptr<CredentialStore> credentials;
  std::unique_ptr<App> app;
  // The page's pipeline reads: each on a thread of its own, over kept-alive
  // connections (a fresh client per read would repeat the TLS handshake every 1.5 s).
  std::unique_ptr<PipelineRelay> relay = std::make_unique<PipelineRelay>();
  // Main thread only.
  EventReplay replay;
  bool page_ready = false;
  bool closed = false;
  // When the web content process ends: reload, or ask (main thread only).
  ContentLossRule content_loss;
  // The saved pipeline URL as the page's own settings commands told it (main thread):
  // a relayed read needs it at once and must not wait behind a slow command.
  std::string pipeline_url;
  NSMutableArray* signal_sources = [NSMutableArray array];
};

}  // namespace quorvel

@implementation QVWindowController

- (void)applicationWillFinishLaunching:(NSNotification*)note {
  auto dir = self.shell->app_config_dir();
  if (!dir) {
    fputs("app_config_dir nicht verfügbar\n", stderr);
    exit(1);
  }
  self.shell->credentials = quorvel::make_platform_credential_store(quorvel::kAppIdentifier);
  self.shell->app = std::make_unique<quorvel::App>(*self.shell, *self.shell->credentials);
  self.shell->app->keep_interruptions();
  // The Keychain may take seconds: the set-up runs on the ordered lane, ahead of every
  // command, while the window comes up.
  quorvel::App* app = self.shell->app.get();
  app->runtime().enqueue([app] { quorvel::setup(*app); });
  // SIGTERM (logout, `kill`), SIGINT (Ctrl-C) and SIGHUP take the quit path on the main
  // thread like the menu's Quit: the default action would leave the children running.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    signal(sig, SIG_IGN);
    dispatch_source_t source = dispatch_source_create(DISPATCH_SOURCE_TYPE_SIGNAL, sig, 0, dispatch_get_main_queue());
    dispatch_source_set_event_handler(source, ^{
      [NSApp terminate:nil];
    });
    dispatch_resume(source);
    [self.shell->signal_sources addObject:source];
  }
}

- (void)applicationDidFinishLaunching:(NSNotification*)note {
  WKWebViewConfiguration* config = [[WKWebViewConfiguration alloc] init];
  [config setURLSchemeHandler:[[QVSchemeHandler alloc] init] forURLScheme:@"app"];
  WKUserContentController* content = config.userContentController;
  [content addUserScript:[[WKUserScript alloc] initWithSource:ToNS(quorvel::kBridgeScript)
                                                injectionTime:WKUserScriptInjectionTimeAtDocumentStart
                                             forMainFrameOnly:YES]];
  [content addScriptMessageHandlerWithReply:self contentWorld:WKContentWorld.pageWorld name:kCommandHandler];
  [content addUserScript:[[WKUserScript alloc] initWithSource:ToNS(quorvel::kRelayScript)
                                                injectionTime:WKUserScriptInjectionTimeAtDocumentStart
                                             forMainFrameOnly:YES]];
  [content addScriptMessageHandlerWithReply:self contentWorld:WKContentWorld.pageWorld name:kRelayHandler];

  NSRect frame = NSMakeRect(0, 0, 520, 640);
  self.window = [[NSWindow alloc]
      initWithContentRect:frame
                styleMask:NSWindowStyleMaskTitled | NSWindowStyleMaskClosable | NSWindowStyleMaskMiniaturizable |
                          NSWindowStyleMaskResizable
                  backing:NSBackingStoreBuffered
                    defer:NO];
  // Owned by this controller (ARC): AppKit must not release it a second time on close.
  self.window.releasedWhenClosed = NO;
  self.window.delegate = self;
  self.window.title = @"Quorvel Bridge";
  self.window.contentMinSize = NSMakeSize(480, 560);
  // Placed as Mac windows are: where the user left it last time, else cascaded from
  // the top left of the screen's visible area (never at the bottom-left corner).
  if (![self.window setFrameUsingName:kFrameName]) {
    NSScreen* screen = self.window.screen != nil ? self.window.screen : NSScreen.mainScreen;
    if (screen != nil) {
      const NSRect visible = screen.visibleFrame;
      [self.window cascadeTopLeftFromPoint:NSMakePoint(NSMinX(visible) + 20, NSMaxY(visible) - 20)];
    }
  }
  [self.window setFrameAutosaveName:kFrameName];
  self.label = @"main";
  self.view = [[QVWebView alloc] initWithFrame:frame configuration:config];
  self.view.navigationDelegate = self;
  self.window.contentView = self.view;
  [self loadPage];
  [self.window makeKeyAndOrderFront:nil];
  // The deployment target is macOS 14, where -activate replaces the deprecated
  // -activateIgnoringOtherApps:.
  [NSApp activate];
}

// The notification centre needs a bundle (the bare executable of a development build
// has none: it would raise); nil then, and the Dock's attention request alone speaks.
static UNUserNotificationCenter* NotificationCenter() {
  if (NSBundle.mainBundle.bundleIdentifier == nil) return nil;
  return UNUserNotificationCenter.currentNotificationCenter;
}

// Main thread. Asked once, at the first connect: the operator then knows why.
- (void)askForNotifications {
  static BOOL asked = NO;
  if (asked) return;
  asked = YES;
  UNUserNotificationCenter* center = NotificationCenter();
  if (center == nil) return;
  center.delegate = self;
  [center requestAuthorizationWithOptions:UNAuthorizationOptionAlert | UNAuthorizationOptionSound
                        completionHandler:^(BOOL, NSError*){
                        }];
}

// Main thread. Time-sensitive, so a Focus that allows it lets it through; without
// the entitlement or the operator's consent the system shows it as an ordinary one.
// One identifier for both alerts: "wieder da" replaces "unterbrochen".
- (void)notifyTitle:(NSString*)title body:(NSString*)body {
  UNUserNotificationCenter* center = NotificationCenter();
  if (center == nil) return;
  UNMutableNotificationContent* content = [[UNMutableNotificationContent alloc] init];
  content.title = title;
  content.body = body;
  content.sound = UNNotificationSound.defaultSound;
  if (@available(macOS 12.0, *)) {
    content.interruptionLevel = [title hasPrefix:@"Stream unterbrochen"] ? UNNotificationInterruptionLevelTimeSensitive
                                                                       : UNNotificationInterruptionLevelActive;
  }
  UNNotificationRequest* request = [UNNotificationRequest requestWithIdentifier:@"stream" content:content trigger:nil];
  [center addNotificationRequest:request withCompletionHandler:^(NSError*){
  }];
}

// Shown also while the window is frontmost (by default the system would hold it back).
- (void)userNotificationCenter:(UNUserNotificationCenter*)center
       willPresentNotification:(UNNotification*)notification
         withCompletionHandler:(void (^)(UNNotificationPresentationOptions))completionHandler {
  completionHandler(UNNotificationPresentationOptionBanner | UNNotificationPresentationOptionList |
                    UNNotificationPresentationOptionSound);
}

// Main thread. Critical: the Dock icon bounces until the operator activates the
// application; nothing happens while it is active already.
- (void)requestAttention {
  [NSApp requestUserAttention:NSCriticalRequest];
}

- (void)bridgeRunning:(BOOL)running {
  if (running) [self askForNotifications];
  NSProcessInfo* info = NSProcessInfo.processInfo;
  if (running && self.bridgeActivity == nil) {
    // A live event: the supervisor's one-second ticks and the page's timers must not
    // be stretched when the window is hidden or covered, nor the Mac idle to sleep.
    self.bridgeActivity = [info beginActivityWithOptions:NSActivityUserInitiated
                                                  reason:@"Bridge leitet den Livestream weiter"];
  } else if (!running && self.bridgeActivity != nil) {
    [info endActivity:self.bridgeActivity];
    self.bridgeActivity = nil;
  }
}

- (BOOL)applicationShouldTerminateAfterLastWindowClosed:(NSApplication*)app {
  return YES;
}

// The close button and ⌘W quit, exactly as the menu's Quit does; the quit path hides
// the window at once (the window object lives on until the process ends).
- (BOOL)windowShouldClose:(NSWindow*)sender {
  [NSApp terminate:sender];
  return NO;
}

// No window state is restored from disk; declaring secure coding keeps macOS 14 from
// warning at every start.
- (BOOL)applicationSupportsSecureRestorableState:(NSApplication*)app {
  return YES;
}

- (void)applicationWillTerminate:(NSNotification*)note {
  // The window goes first; then the bridge (the forwarder is killed and reaped), the
  // local RTMP server, and last the command lane. Events of the end sequence are
  // dropped. The signal sources stay: a second signal changes nothing. AppKit exits
  // with status 0.
  [self.window orderOut:nil];
  self.shell->closed = true;
  self.shell->page_ready = false;
  self.shell->relay.reset();  // cancels reads still running; their answers are dropped
  if (self.shell->app) quorvel::shutdown(*self.shell->app);
}

// A page that has loaded (the first one or a reload) gets the replay before any newer
// event; until then events only go into the replay.
- (void)webView:(WKWebView*)webView didStartProvisionalNavigation:(WKNavigation*)navigation {
  self.shell->page_ready = false;
}

- (void)webView:(WKWebView*)webView didFinishNavigation:(WKNavigation*)navigation {
  self.shell->run_in_page(self.shell->replay.script());
  self.shell->page_ready = true;
}

- (void)loadPage {
  [self.view loadRequest:[NSURLRequest requestWithURL:[NSURL URLWithString:@"app://localhost/index.html"]]];
}

// WebKit's web content process ended (memory pressure, a crash): the window would stay
// blank. Handling this switches WebKit's own rule off, so ContentLossRule decides: the
// page is loaded again (when it has loaded, the replay brings back the status and the
// log), but a second loss within 30 s asks the operator instead of reloading in a loop.
- (void)webViewWebContentProcessDidTerminate:(WKWebView*)webView {
  self.shell->page_ready = false;
  if (self.shell->closed) return;
  switch (self.shell->content_loss.on_loss(quorvel::ContentLossRule::Clock::now())) {
    case quorvel::ContentLossAction::reload:
      [self loadPage];
      break;
    case quorvel::ContentLossAction::ask:
      [self askBeforeReloading];
      break;
  }
}

- (void)askBeforeReloading {
  if (self.window.attachedSheet != nil) return;  // already asking
  NSAlert* alert = [[NSAlert alloc] init];
  alert.alertStyle = NSAlertStyleWarning;
  alert.messageText = @(quorvel::kContentLossTitle);
  alert.informativeText = @(quorvel::kContentLossText);
  [alert addButtonWithTitle:@(quorvel::kContentLossReload)];
  __weak QVWindowController* weakSelf = self;
  [alert beginSheetModalForWindow:self.window
                completionHandler:^(NSModalResponse) {
                  QVWindowController* controller = weakSelf;
                  if (controller == nil || controller.shell->closed) return;
                  [controller loadPage];
                }];
}

- (void)userContentController:(WKUserContentController*)controller
      didReceiveScriptMessage:(WKScriptMessage*)message
                 replyHandler:(void (^)(id _Nullable, NSString* _Nullable))replyHandler {
  quorvel::CocoaShell* shell = self.shell;
  auto answer = [replyHandler, shell](const quorvel::Json& line) {
    NSString* text = ToNS(quorvel::dump_compact(line));
    dispatch_async(dispatch_get_main_queue(), ^{
      if (!shell->closed) replyHandler(text, nil);
    });
  };
  // Commands and relayed reads serve only our own page in the main window's top frame.
  WKSecurityOrigin* origin = message.frameInfo.securityOrigin;
  if (!message.frameInfo.isMainFrame || ![origin.protocol isEqualToString:@"app"] ||
      ![origin.host isEqualToString:@"localhost"] || ![self.label isEqualToString:@"main"]) {
    answer(quorvel::Json{{"ok", false}, {"error", "Befehle nur für die eigene Seite"}});
    return;
  }
  if ([message.name isEqualToString:kRelayHandler]) {
    [self relayRead:message answer:answer];
    return;
  }
  std::expected<quorvel::Json, std::string> request = std::unexpected(std::string("keine Zeichenkette"));
  if ([message.body isKindOfClass:[NSString class]]) {
    request = quorvel::parse_json_strict([(NSString*)message.body UTF8String]);
  }
  if (!request || !request->is_object() || !request->contains("cmd") || !(*request)["cmd"].is_string()) {
    answer(quorvel::Json{{"ok", false}, {"error", "Ungültige Anfrage"}});
    return;
  }
  quorvel::Json args = request->contains("args") ? (*request)["args"] : quorvel::Json::object();
  // Off the main thread, in the order the page sent them, after the set-up.
  quorvel::App* app = self.shell->app.get();
  auto reply = [answer](quorvel::CommandResult result) {
    quorvel::Json line = quorvel::Json::object();
    line["ok"] = result.has_value();
    if (result) {
      line["value"] = *result;
    } else {
      line["error"] = result.error();
    }
    answer(line);
  };
  const std::string name = (*request)["cmd"].get<std::string>();
  quorvel::dispatch_in_order(*app, name, args, [reply, shell, name, args](quorvel::CommandResult result) {
    // The relay's pipeline URL follows the settings commands; queued before the
    // answer, so the page never reads with a URL the shell does not know yet.
    if (auto url = quorvel::pipeline_url_after(name, args, result)) {
      std::string kept = *url;
      dispatch_async(dispatch_get_main_queue(), ^{
        shell->pipeline_url = kept;
      });
    }
    reply(std::move(result));
  });
}

// A read of the pipeline service for the page, off the main thread. Which origins may
// be read is decided here, from the saved settings, never by the page's script.
- (void)relayRead:(WKScriptMessage*)message answer:(std::function<void(const quorvel::Json&)>)answer {
  const char* url = [message.body isKindOfClass:[NSString class]] ? [(NSString*)message.body UTF8String] : nullptr;
  if (url == nullptr || !self.shell->app) {
    answer(quorvel::Json{{"error", "Ungültige Anfrage"}});
    return;
  }
  quorvel::CocoaShell* shell = self.shell;
  if (shell->closed || !shell->relay) return;
  // Here on the main thread, from the URL the settings commands told: a Keychain write
  // or a report export on the command lane must not hold up the live card. The read
  // itself runs on a thread of its own.
  const std::vector<std::string> bases = {shell->pipeline_url, quorvel::default_pipeline_url()};
  shell->relay->read(url, bases, [answer](quorvel::Json line) { answer(line); });
}

- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationAction:(WKNavigationAction*)action
                    decisionHandler:(void (^)(WKNavigationActionPolicy))decisionHandler {
  NSURL* url = action.request.URL;
  if (IsOwnPage(url)) {
    decisionHandler(WKNavigationActionPolicyAllow);
    return;
  }
  // Never leave the application's own page; web, mail and telephone links that the
  // user clicked go to the system's default application.
  NSString* scheme = url.scheme.lowercaseString;
  if (action.navigationType == WKNavigationTypeLinkActivated &&
      ([scheme isEqualToString:@"http"] || [scheme isEqualToString:@"https"] || [scheme isEqualToString:@"mailto"] ||
       [scheme isEqualToString:@"tel"])) {
    [[NSWorkspace sharedWorkspace] openURL:url];
  }
  decisionHandler(WKNavigationActionPolicyCancel);
}

@end

static NSMenuItem* AddItem(NSMenu* menu, NSString* title, SEL action, NSString* key,
                           NSEventModifierFlags modifiers = NSEventModifierFlagCommand) {
  NSMenuItem* item = [menu addItemWithTitle:title action:action keyEquivalent:key];
  item.keyEquivalentModifierMask = modifiers;
  return item;
}

// The menu Mac users expect: without an Edit menu, ⌘C/⌘V/⌘Z do nothing in the page's
// text fields (the token could not be pasted). The actions go up the responder chain
// to the web view, the window and the application.
static void InstallDefaultMenu() {
  NSMenu* bar = [[NSMenu alloc] init];

  NSMenu* appMenu = [[NSMenu alloc] initWithTitle:@"Quorvel Bridge"];
  AddItem(appMenu, @"Über Quorvel Bridge", @selector(orderFrontStandardAboutPanel:), @"", 0);
  [appMenu addItem:NSMenuItem.separatorItem];
  AddItem(appMenu, @"Quorvel Bridge ausblenden", @selector(hide:), @"h");
  AddItem(appMenu, @"Andere ausblenden", @selector(hideOtherApplications:), @"h",
          NSEventModifierFlagCommand | NSEventModifierFlagOption);
  AddItem(appMenu, @"Alle einblenden", @selector(unhideAllApplications:), @"", 0);
  [appMenu addItem:NSMenuItem.separatorItem];
  AddItem(appMenu, @"Quorvel Bridge beenden", @selector(terminate:), @"q");
  NSMenuItem* appItem = [[NSMenuItem alloc] init];
  appItem.submenu = appMenu;
  [bar addItem:appItem];

  NSMenu* edit = [[NSMenu alloc] initWithTitle:@"Bearbeiten"];
  AddItem(edit, @"Widerrufen", @selector(undo:), @"z");
  AddItem(edit, @"Wiederholen", @selector(redo:), @"z", NSEventModifierFlagCommand | NSEventModifierFlagShift);
  [edit addItem:NSMenuItem.separatorItem];
  AddItem(edit, @"Ausschneiden", @selector(cut:), @"x");
  AddItem(edit, @"Kopieren", @selector(copy:), @"c");
  AddItem(edit, @"Einsetzen", @selector(paste:), @"v");
  AddItem(edit, @"Alles auswählen", @selector(selectAll:), @"a");
  NSMenuItem* editItem = [[NSMenuItem alloc] init];
  editItem.submenu = edit;
  [bar addItem:editItem];

  NSMenu* window = [[NSMenu alloc] initWithTitle:@"Fenster"];
  AddItem(window, @"Im Dock ablegen", @selector(performMiniaturize:), @"m");
  AddItem(window, @"Zoomen", @selector(performZoom:), @"", 0);
  [window addItem:NSMenuItem.separatorItem];
  AddItem(window, @"Schließen", @selector(performClose:), @"w");
  NSMenuItem* windowItem = [[NSMenuItem alloc] init];
  windowItem.submenu = window;
  [bar addItem:windowItem];

  NSApp.mainMenu = bar;
  // AppKit adds the open windows to this menu.
  NSApp.windowsMenu = window;
}

int main() {
  (void)quorvel::open_standard_streams();  // before anything opens a file
  @autoreleasepool {
    static quorvel::CocoaShell shell;
    NSApplication* app = [NSApplication sharedApplication];
    QVWindowController* controller = [[QVWindowController alloc] init];
    controller.shell = &shell;
    shell.controller = controller;
    app.delegate = controller;
    [app setActivationPolicy:NSApplicationActivationPolicyRegular];
    InstallDefaultMenu();
    [app run];
  }
  return 0;
}
