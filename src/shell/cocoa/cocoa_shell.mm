// The window shell on macOS: AppKit + WKWebView. It mirrors gtk/gtk_shell.cpp: the
// page from the embedded files through the app:// scheme, commands through a script
// message handler with reply, events through evaluateJavaScript on the main queue.
#import <Cocoa/Cocoa.h>
#import <WebKit/WebKit.h>

#include <csignal>
#include <memory>
#include <string>

#include "core/app.h"
#include "app/commands.h"
#include "app/lifecycle.h"
#include "platform/credentials.h"
#include "platform/paths.h"
#include "shell/bridge_script.h"
#include "shell/event_replay.h"
#include "shell/page_assets.h"

namespace quorvel {
class CocoaShell;
}

static NSString* ToNS(std::string_view s) {
  return [[NSString alloc] initWithBytes:s.data() length:s.size() encoding:NSUTF8StringEncoding];
}

static bool IsOwnPage(NSURL* url) {
  return url != nil && [url.scheme isEqualToString:@"app"] && [url.host isEqualToString:@"localhost"];
}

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

@interface QVWindowController : NSObject <NSApplicationDelegate, WKScriptMessageHandlerWithReply, WKNavigationDelegate>
@property(nonatomic, strong) NSWindow* window;
@property(nonatomic, strong) WKWebView* view;
@property(nonatomic, copy) NSString* label;
@property(nonatomic, assign) quorvel::CocoaShell* shell;
@end

namespace quorvel {

class CocoaShell final : public Shell {
 public:
  void emit(std::string_view event, const Json& payload) noexcept override {
    try {
      auto name = std::make_shared<std::string>(event);
      auto text = std::make_shared<std::string>(dump_compact(payload));
      // The main queue is serial: events keep their order. Every event is kept for the
      // replay; a page still loading gets it with the replay when it has loaded.
      dispatch_async(dispatch_get_main_queue(), ^{
        if (closed) return;  // the quit path has begun: no WebKit call any more
        replay.record(*name, *text);
        if (page_ready) run_in_page(dispatch_script(*name, *text));
      });
    } catch (...) {
    }
  }
  // Main thread.
  void run_in_page(const std::string& script) {
    QVWindowController* c = controller;
    if (closed || script.empty() || c.view == nil || ![c.label isEqualToString:@"main"] || !IsOwnPage(c.view.URL)) {
      return;
    }
    [c.view evaluateJavaScript:ToNS(script) completionHandler:nil];
  }
  std::expected<std::filesystem::path, std::string> app_config_dir() const override {
    return app_config_dir_for_user();
  }

  QVWindowController* controller = nil;
  std::unique_ptr<CredentialStore> credentials;
  std::unique_ptr<App> app;
  // Main thread only.
  EventReplay replay;
  bool page_ready = false;
  bool closed = false;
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
  [content addScriptMessageHandlerWithReply:self contentWorld:WKContentWorld.pageWorld name:@"quorvel"];

  NSRect frame = NSMakeRect(0, 0, 520, 640);
  self.window = [[NSWindow alloc]
      initWithContentRect:frame
                styleMask:NSWindowStyleMaskTitled | NSWindowStyleMaskClosable | NSWindowStyleMaskMiniaturizable |
                          NSWindowStyleMaskResizable
                  backing:NSBackingStoreBuffered
                    defer:NO];
  self.window.title = @"Quorvel Bridge";
  self.window.contentMinSize = NSMakeSize(480, 560);
  self.label = @"main";
  self.view = [[QVWebView alloc] initWithFrame:frame configuration:config];
  self.view.navigationDelegate = self;
  self.window.contentView = self.view;
  [self.view loadRequest:[NSURLRequest requestWithURL:[NSURL URLWithString:@"app://localhost/index.html"]]];
  [self.window makeKeyAndOrderFront:nil];
  [NSApp activateIgnoringOtherApps:YES];
}

- (BOOL)applicationShouldTerminateAfterLastWindowClosed:(NSApplication*)app {
  return YES;
}

- (void)applicationWillTerminate:(NSNotification*)note {
  // The forwarder and the local RTMP server end with the application. Events of the
  // end sequence are dropped: the window is going away. AppKit exits with status 0.
  self.shell->closed = true;
  self.shell->page_ready = false;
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
  // Commands serve only our own page in the main window's top frame.
  WKSecurityOrigin* origin = message.frameInfo.securityOrigin;
  if (!message.frameInfo.isMainFrame || ![origin.protocol isEqualToString:@"app"] ||
      ![origin.host isEqualToString:@"localhost"] || ![self.label isEqualToString:@"main"]) {
    answer(quorvel::Json{{"ok", false}, {"error", "Befehle nur für die eigene Seite"}});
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
  app->runtime().enqueue([app, name = (*request)["cmd"].get<std::string>(), args, answer] {
    quorvel::dispatch(*app, name, args, [answer](quorvel::CommandResult result) {
      quorvel::Json line = quorvel::Json::object();
      line["ok"] = result.has_value();
      if (result) {
        line["value"] = *result;
      } else {
        line["error"] = result.error();
      }
      answer(line);
    });
  });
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

static void InstallDefaultMenu() {
  NSMenu* bar = [[NSMenu alloc] init];
  NSMenuItem* appItem = [[NSMenuItem alloc] init];
  NSMenu* appMenu = [[NSMenu alloc] init];
  [appMenu addItemWithTitle:@"Quorvel Bridge beenden" action:@selector(terminate:) keyEquivalent:@"q"];
  appItem.submenu = appMenu;
  [bar addItem:appItem];
  NSMenuItem* editItem = [[NSMenuItem alloc] init];
  NSMenu* edit = [[NSMenu alloc] initWithTitle:@"Bearbeiten"];
  [edit addItemWithTitle:@"Ausschneiden" action:@selector(cut:) keyEquivalent:@"x"];
  [edit addItemWithTitle:@"Kopieren" action:@selector(copy:) keyEquivalent:@"c"];
  [edit addItemWithTitle:@"Einsetzen" action:@selector(paste:) keyEquivalent:@"v"];
  [edit addItemWithTitle:@"Alles auswählen" action:@selector(selectAll:) keyEquivalent:@"a"];
  editItem.submenu = edit;
  [bar addItem:editItem];
  NSApp.mainMenu = bar;
}

int main() {
  @autoreleasepool {
    static quorvel::CocoaShell shell;
    NSApplication* app = [NSApplication sharedApplication];
    QVWindowController* controller = [[QVWindowController alloc] init];
    controller.shell = &shell;
    shell.controller = controller;
    app.delegate = controller;
    app.activationPolicy = NSApplicationActivationPolicyRegular;
    InstallDefaultMenu();
    [app run];
  }
  return 0;
}
