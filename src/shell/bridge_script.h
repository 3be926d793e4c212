#pragma once
// The script every shell injects into its page before the page's own script runs:
// `window.__quorvel.invoke` (a Promise per command) and `listen` (event handlers),
// over the web view's message handler with reply, identical in WebKitGTK and WKWebView.
namespace quorvel {

inline constexpr const char* kBridgeScript = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorvel;
  if (!handler) return;
  const listeners = new Map();
  const invoke = (cmd, args) =>
    handler.postMessage(JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args }))
      .then((raw) => {
        const reply = JSON.parse(raw);
        if (reply.ok) return reply.value;
        throw reply.error;
      });
  const listen = (event, fn) => {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    set.add(fn);
    return () => { set.delete(fn); };
  };
  const dispatch = (event, payload) => {
    for (const fn of [...(listeners.get(event) || [])]) {
      try { fn(payload); } catch (e) { console.error(e); }
    }
  };
  Object.defineProperty(window, '__quorvel', { value: Object.freeze({ invoke, listen }) });
  Object.defineProperty(window, '__quorvelDispatch', { value: dispatch });
})();)JS";

}  // namespace quorvel
