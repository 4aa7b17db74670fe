// The two scripts the shell injects into the page of window `main` before the
// page's own script runs: the global bridge object with its Promise-returning
// invoke function, and the link opener that hands a page's outbound links to
// the system's default handler.
#pragma once

#include <string_view>

namespace quorin::shell {

// The script message handler both scripts post to.
inline constexpr std::string_view kBridgeHandlerName = "quorin";
// The opener's own command, handled by the shell before the dispatcher.
inline constexpr std::string_view kOpenCommand = "plugin:opener|open_url";

// Replies are a JSON array: [true, value] or [false, failure text].
inline constexpr std::string_view kBridgeScript = R"JS((function () {
  'use strict';
  if (window.__QUORIN__ || !window.webkit || !window.webkit.messageHandlers ||
      !window.webkit.messageHandlers.quorin) return;
  var handler = window.webkit.messageHandlers.quorin;
  function invoke(cmd, args) {
    var message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return handler.postMessage(message).then(function (reply) {
      var answer = JSON.parse(reply);
      if (answer[0] === true) return answer[1];
      throw answer[1];
    });
  }
  var core = Object.freeze({ invoke: invoke });
  Object.defineProperty(window, '__QUORIN__', {
    value: Object.freeze({ core: core, invoke: invoke }),
    writable: false, configurable: false, enumerable: false
  });
})();)JS";

inline constexpr std::string_view kOpenerScript = R"JS((function () {
  'use strict';
  if (!window.__QUORIN__) return;
  var handler = window.webkit.messageHandlers.quorin;
  function open(url) {
    return handler.postMessage(JSON.stringify({ cmd: 'plugin:opener|open_url', args: { url: String(url) } }));
  }
  function onClick(event) {
    var node = event.target;
    while (node && !(node.tagName && node.tagName.toLowerCase() === 'a')) node = node.parentNode;
    if (!node || node.target !== '_blank') return;
    var href = node.href;
    if (!href || !/^(https?:\/\/|mailto:|tel:)/.test(href)) return;
    event.preventDefault();
    open(href);
  }
  function attach() { document.addEventListener('click', onClick, true); }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', attach);
  else attach();
})();)JS";

}  // namespace quorin::shell
