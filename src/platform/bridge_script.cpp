/*
 * Builds the JavaScript a page runs to talk to the shell, and the snippets that push events into
 * it. The script is one immediately called function cut into pieces: the body opens it, an
 * optional piece reports the first paint, and the last piece closes and runs it. The pieces share
 * the body's local functions, so they work only when joined in that order. Calls leave the page as
 * {cmd, args} text and settle from a reply with ok, value and error; events enter through
 * __dispatch, which looks up the handlers that listen stored.
 */
#include "platform/bridge_script.h"

#include <nlohmann/json.hpp>

namespace halvo {

namespace {

// The function stays open at the end of this text. A second run in the same page returns early, so
// the document listeners are not added twice. Each listen call wraps its handler in a new entry,
// so a function registered twice runs twice and each unsubscribe removes only its own entry.
// Dispatch walks a copy of the set, which lets a handler unsubscribe while events are being
// delivered.
constexpr std::string_view k_script = R"JS((() => {
  'use strict';
  if (window.HalvoBridge) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers ? handlers.halvo : undefined;
  const listeners = new Map();
  let listening = false;

  function send(cmd, args) {
    if (!channel) return Promise.reject('page bridge unavailable');
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined || args === null ? {} : args });
    } catch (error) {
      return Promise.reject(String(error));
    }
    return channel.postMessage(message).then((text) => {
      const reply = JSON.parse(text);
      if (reply.ok) return reply.value;
      throw reply.error;
    });
  }

  function listen(event, handler) {
    let set = listeners.get(event);
    if (!set) {
      set = new Set();
      listeners.set(event, set);
    }
    const entry = (value) => handler(value);
    set.add(entry);
    if (!listening) {
      listening = true;
      // The shell holds events until then: the page subscribes in one go during its start-up.
      setTimeout(() => send('plugin:event|listening').catch(() => {}), 0);
    }
    return Promise.resolve(() => set.delete(entry));
  }

  function dispatch(event, payload) {
    const set = listeners.get(event);
    if (!set) return;
    for (const handler of Array.from(set)) {
      try {
        handler({ event, payload });
      } catch (error) {
        console.error(error);
      }
    }
  }

  const plugin = (name) => (args) => send('plugin:' + name, args);
  const messageArgs = (message, options) => Object.assign(
    { message: String(message) }, typeof options === 'string' ? { title: options } : (options || {}));

  const bridge = Object.freeze({
    invoke: (cmd, args) => send(cmd, args),
    listen,
    __dispatch: dispatch,
    dialog: Object.freeze({
      open: plugin('dialog|open'),
      save: plugin('dialog|save'),
      message: (message, options) => send('plugin:dialog|message', messageArgs(message, options)),
      ask: (message, options) => send('plugin:dialog|ask', messageArgs(message, options)),
      confirm: (message, options) => send('plugin:dialog|confirm', messageArgs(message, options)),
    }),
    opener: Object.freeze({ openUrl: (url) => send('plugin:opener|open_url', { url: String(url) }) }),
    autostart: Object.freeze({
      enable: plugin('autostart|enable'),
      disable: plugin('autostart|disable'),
      isEnabled: plugin('autostart|is_enabled'),
    }),
    window: Object.freeze({
      startDragging: plugin('window|start_dragging'),
      toggleMaximize: plugin('window|toggle_maximize'),
    }),
  });
  Object.defineProperty(window, 'HalvoBridge', { value: bridge, enumerable: false, configurable: false, writable: false });

  document.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || !(event.target instanceof Element)) return;
    if (!event.target.closest('[data-halvo-drag-region]')) return;
    if (event.detail === 2) bridge.window.toggleMaximize().catch(() => {});
    else bridge.window.startDragging().catch(() => {});
  }, true);

  document.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || !(event.target instanceof Element)) return;
    const anchor = event.target.closest('a[href]');
    if (!anchor || anchor.target !== '_blank') return;
    const href = anchor.href;
    if (!/^(https?:\/\/|mailto:|tel:)/i.test(href)) return;
    event.preventDefault();
    bridge.opener.openUrl(href).catch((error) => console.warn('open failed', error));
  });
)JS";

// Calls send from the body, so it must sit inside the same function. The second animation callback
// runs only once the frame requested by the first has had its turn, which is why two are nested.
constexpr std::string_view k_first_paint = R"JS(
  const reportPaint = () => requestAnimationFrame(() => requestAnimationFrame(() => {
    send('plugin:window|painted').catch(() => {});
  }));
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', reportPaint, { once: true });
  else reportPaint();
)JS";

constexpr std::string_view k_end = "})();\n";

}  // namespace

std::string bridge_script(bool report_first_paint) {
    std::string script(k_script);
    if (report_first_paint) script += k_first_paint;
    script += k_end;
    return script;
}

// Event "saved" with payload {"n":1} ends in __dispatch("saved", {"n":1}); and does nothing in a
// page that has no bridge.
std::string event_dispatch_script(std::string_view event, std::string_view payload_json) {
    // Dumping the name as JSON quotes and escapes it for JavaScript; the replace handler
    // substitutes invalid UTF-8 where the default would throw.
    std::string name = nlohmann::json(std::string(event)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return "window.HalvoBridge && window.HalvoBridge.__dispatch(" + name + ", " + std::string(payload_json) + ");";
}

}  // namespace halvo
