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
  // Events that arrive before the page listens for them (the replay after a load, when
  // the page subscribes late) wait here and go to the first listener, in order.
  const early = new Map();
  const kEarlyLimit = 400;
  const call = (fn, payload) => {
    try { fn(payload); } catch (e) { console.error(e); }
  };
  const listen = (event, fn) => {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    set.add(fn);
    const waiting = early.get(event);
    if (waiting) {
      early.delete(event);
      for (const payload of waiting) call(fn, payload);
    }
    return () => { set.delete(fn); };
  };
  const dispatch = (event, payload) => {
    const set = listeners.get(event);
    if (!set || set.size === 0) {
      let waiting = early.get(event);
      if (!waiting) early.set(event, (waiting = []));
      waiting.push(payload);
      if (waiting.length > kEarlyLimit) waiting.shift();
      return;
    }
    for (const fn of [...set]) call(fn, payload);
  };
  Object.defineProperty(window, '__quorvel', { value: Object.freeze({ invoke, listen }) });
  Object.defineProperty(window, '__quorvelDispatch', { value: dispatch });
})();)JS";

}  // namespace quorvel
