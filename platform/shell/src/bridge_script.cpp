#include "quelvo/shell/shell.h"

namespace quelvo::shell {

// The page's half of the bridge. Calls travel as JSON text through the
// "quelvo" message handler and come back as one JSON text: {"ok", "json"} or
// {"ok", "bytes"} (base64, handed to the page as an ArrayBuffer). Raw bodies
// go as base64 with their headers. `rawChannel` is the address of the raw
// channel, where the page sends byte-heavy calls with fetch instead.
std::string_view bridge_script() {
  static const std::string script = std::string(R"JS((function () {
  if (window.__QUELVO_BRIDGE__) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quelvo;
  var listeners = new Map();
  var next = 1;
  var RAW = ')JS") + std::string(kOrigin) + std::string(kRawChannelPath) + std::string(R"JS(';
  // The engine's own base64 where it has it: ten times the speed of the
  // string-building forms below, which matters for screenshots of megabytes.
  function toB64(u8) {
    if (typeof u8.toBase64 === 'function') return u8.toBase64();
    var s = '';
    for (var i = 0; i < u8.length; i += 0x8000) s += String.fromCharCode.apply(null, u8.subarray(i, i + 0x8000));
    return btoa(s);
  }
  function fromB64(b) {
    if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(b).buffer;
    var s = atob(b), u8 = new Uint8Array(s.length);
    for (var i = 0; i < s.length; i++) u8[i] = s.charCodeAt(i);
    return u8.buffer;
  }
  async function invoke(cmd, args, options) {
    if (!handler) throw 'the command bridge is not available';
    var msg;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      var u8 = args instanceof ArrayBuffer ? new Uint8Array(args) : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      msg = { cmd: String(cmd), raw: toB64(u8), headers: (options && options.headers) || {} };
    } else {
      msg = { cmd: String(cmd), args: args === undefined ? {} : args };
    }
    var reply = JSON.parse(await handler.postMessage(JSON.stringify(msg)));
    var value = ('bytes' in reply) ? fromB64(reply.bytes) : reply.json;
    if (reply.ok) return value;
    throw value;
  }
  function listen(event, handler) {
    var id = next++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return id;
  }
  function unlisten(event, id) {
    var m = listeners.get(event);
    if (m) m.delete(id);
  }
  function deliver(event, payload) {
    var m = listeners.get(event);
    if (!m) return;
    Array.from(m.values()).forEach(function (cb) {
      try { cb(payload); } catch (e) { console.error(e); }
    });
  }
  Object.defineProperty(window, '__QUELVO_BRIDGE__', {
    value: Object.freeze({ invoke: invoke, listen: listen, unlisten: unlisten, __deliver: deliver, rawChannel: RAW }),
    writable: false, configurable: false
  });
})();)JS");
  return script;
}

}  // namespace quelvo::shell
