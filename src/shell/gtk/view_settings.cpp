#include "shell/gtk/view_settings.h"

#include <glib.h>

namespace quorvel {

void apply_renderer_choice() {
  // The window holds one web view that paints its own content; GTK only composites
  // that one image and needs none of its GL renderer's shaders and caches for it.
  // With Cairo the UI process's PSS falls from ~160 to ~70 MiB and the window's
  // anonymous memory from 153 to 104 MiB (Xvfb, WebKitGTK 2.50, bench/floor-variants).
  // FALSE: a renderer the user chose still wins.
  g_setenv("GSK_RENDERER", "cairo", FALSE);
}

void apply_context_settings(WebKitWebContext* context) {
  // One page from memory that never navigates: no back/forward cache and no
  // resource cache to keep.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
}

void apply_view_settings(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // A form and a few cards: software painting keeps up, and the web process needs no
  // GL context and buffers. Together with the cache model above the web process's
  // PSS falls from ~130 to ~80 MiB, the window's anonymous memory from 153 to 121 MiB.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace quorvel
