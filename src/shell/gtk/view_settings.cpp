#include "shell/gtk/view_settings.h"

#include <glib.h>

namespace quorvel {

void apply_renderer_choice() {
  // The window holds one web view that draws its own content; GTK only composites it.
  // GTK's GPU renderers load the GL/Vulkan stack into the UI process for that:
  // with Cairo the UI process's PSS falls from ~130 to ~65 MiB (Xvfb, WebKitGTK 2.50).
  // FALSE: a renderer the user exported still wins.
  g_setenv("GSK_RENDERER", "cairo", FALSE);
}

void apply_context_settings(WebKitWebContext* context) {
  // One local page, never navigated: no back/forward cache, no memory cache worth
  // keeping. Part of ~70 MiB less tree PSS together with the policy below.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
}

void apply_view_settings(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // A form and a few cards: software painting is fast enough, and the GPU path costs
  // the web process its GL context and buffers.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace quorvel
