#pragma once
// How the window's GTK and web view are set up for a small footprint. The application
// and the footprint bench's floor program both use these, so they compare like with
// like.
#include <webkit/webkit.h>

namespace quorvel {

// Before GTK starts: the renderer GTK draws the window with, unless the user chose one.
void apply_renderer_choice();

// The web context, before its first view loads.
void apply_context_settings(WebKitWebContext* context);

// A web view, before it loads its page.
void apply_view_settings(WebKitWebView* view);

}  // namespace quorvel
