#pragma once
// Injected by the Mac shell at document start, before the page's own scripts: the
// page's cross-origin http(s) GETs go to the shell's "quorvelPipeline" message handler
// (see pipeline_relay.h), which answers the ones for the pipeline service and refuses
// the rest; a refused read is fetched by the web view as usual. The page keeps using
// fetch() unchanged: status, body text, AbortSignal and TypeError on failure behave
// as they do for a direct read.
namespace quorvel {

inline constexpr const char* kRelayScript = R"JS((() => {
  const relay = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorvelPipeline;
  if (!relay || typeof window.fetch !== 'function') return;
  const pageFetch = window.fetch.bind(window);
  const aborted = () => new DOMException('The operation was aborted.', 'AbortError');
  const noNullBody = [101, 103, 204, 205, 304];
  window.fetch = function (input, init) {
    let request, url;
    try {
      request = new Request(input, init);
      url = new URL(request.url);
    } catch (e) {
      return pageFetch(input, init);
    }
    if (request.method !== 'GET' || (url.protocol !== 'http:' && url.protocol !== 'https:')) {
      return pageFetch(input, init);
    }
    const signal = request.signal;
    if (signal.aborted) return Promise.reject(aborted());
    return new Promise((resolve, reject) => {
      const onAbort = () => reject(aborted());
      signal.addEventListener('abort', onAbort, { once: true });
      const settle = (then) => {
        signal.removeEventListener('abort', onAbort);
        if (!signal.aborted) then();
      };
      relay.postMessage(url.href).then(
        (text) => settle(() => {
          let reply;
          try {
            reply = JSON.parse(text);
          } catch (e) {
            reject(new TypeError('Load failed'));
            return;
          }
          if (reply && reply.refused === true) {
            pageFetch(input, init).then(resolve, reject);
            return;
          }
          if (!reply || typeof reply.status !== 'number' || typeof reply.body !== 'string') {
            reject(new TypeError('Load failed'));
            return;
          }
          try {
            const body = noNullBody.includes(reply.status) ? null : reply.body;
            resolve(new Response(body, { status: reply.status }));
          } catch (e) {
            reject(new TypeError('Load failed'));
          }
        }),
        () => settle(() => reject(new TypeError('Load failed'))));
    });
  };
})();)JS";

}  // namespace quorvel
