#include "platform/bridge_script.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "base/text.hpp"

namespace tarn::platform {

const std::string& transport_script() {
  static const std::string script = R"JS((function () {
  if (window.__TARN_IPC__) return;
  // The shell's message port lives in the gate's own script world (see gate_script), so no page
  // script and no frame can post to it directly; calls travel as DOM events on this document.
  var doc = document;
  var dispatchEvent = EventTarget.prototype.dispatchEvent;
  var Custom = CustomEvent;
  var answers = Object.create(null);
  var nextCall = 1;
  doc.addEventListener("tarn-bridge-answer", function (e) {
    if (typeof e.detail !== "string") return;
    var answer = JSON.parse(e.detail);
    var resolve = answers[answer.id];
    if (!resolve) return;
    delete answers[answer.id];
    resolve(answer.text);
  }, true);
  function post(message) {
    return new Promise(function (resolve) {
      var id = nextCall++;
      answers[id] = resolve;
      dispatchEvent.call(doc, new Custom("tarn-bridge-call", { detail: JSON.stringify({ id: id, message: message }) }));
    });
  }
  var listeners = Object.create(null);
  var nextId = 1;
  function call(command, args) {
    var message = JSON.stringify({ cmd: String(command), args: args === undefined || args === null ? {} : args });
    return post(message).then(function (text) {
      var answer = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(answer, "error")) throw answer.error;
      return answer.ok === undefined ? null : answer.ok;
    });
  }
  function listen(event, handler) {
    var id = nextId++;
    var set = listeners[event] || (listeners[event] = Object.create(null));
    set[id] = handler;
    return function () { delete set[id]; };
  }
  function dispatch(event, payload) {
    var set = listeners[event];
    if (!set) return;
    Object.keys(set).forEach(function (id) {
      try { set[id]({ event: event, payload: payload }); } catch (e) { console.error(e); }
    });
  }
  var currentWindow = Object.freeze({
    isVisible: function () { return call("__window.is_visible"); },
    minimize: function () { return call("__window.minimize"); },
    innerSize: function () { return call("__window.inner_size"); },
    scaleFactor: function () { return call("__window.scale_factor"); },
    setSize: function (size) { return call("__window.set_size", size); },
    startDragging: function () { return call("__window.start_dragging"); },
    startResizeDragging: function (direction) { return call("__window.start_resize_dragging", { direction: String(direction) }); },
    onResized: function (handler) { return listen("__window.resized", function (m) { handler(m.payload); }); }
  });
  Object.defineProperty(window, "__TARN_IPC__", {
    value: Object.freeze({ invoke: call, listen: listen, __dispatch: dispatch, window: currentWindow }),
    writable: false,
    configurable: false
  });
})();)JS";
  return script;
}

const std::string& gate_script() {
  static const std::string script = R"JS((function () {
  // Only the app's own top-level page talks to the shell: not a frame, not another origin.
  if (window !== window.top || location.protocol !== "tarn:" || location.host !== "localhost") return;
  var port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tarn;
  if (!port) return;
  document.addEventListener("tarn-bridge-call", function (e) {
    if (typeof e.detail !== "string") return;
    var call;
    try { call = JSON.parse(e.detail); } catch (err) { return; }
    if (!call || typeof call.message !== "string") return;
    port.postMessage(call.message).then(function (text) {
      document.dispatchEvent(new CustomEvent("tarn-bridge-answer", { detail: JSON.stringify({ id: call.id, text: text }) }));
    });
  }, true);
})();)JS";
  return script;
}

std::string dispatch_script(std::string_view event, const json::Value& payload) {
  // JSON text is a valid script expression (U+2028/U+2029 inside strings too, since ES2019).
  return "window.__TARN_IPC__ && window.__TARN_IPC__.__dispatch(" + json::write_compact(json::Value(std::string(event))) +
         ", " + json::write_compact(payload) + ");";
}

Result<PostedCall> decode_posted_call(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail("malformed bridge message: " + parsed.error());
  const json::Value& v = *parsed;
  if (!v.is_object()) return fail("malformed bridge message: not an object");
  auto cmd = v.find("cmd");
  if (cmd == v.end() || !cmd->is_string()) return fail("malformed bridge message: no command name");
  PostedCall call;
  call.command = cmd->get<std::string>();
  auto args = v.find("args");
  call.args = args == v.end() ? json::Value::object() : *args;
  return call;
}

std::string encode_answer(const Result<json::Value>& answer) {
  if (!answer) return json::write_compact(json::Value{{"error", answer.error()}});
  return json::write_compact(json::Value{{"ok", answer.value()}});
}

Result<std::string> toolkit_accelerator(std::string_view accelerator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto plus = accelerator.find('+', start);
    parts.emplace_back(accelerator.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (parts.size() < 2 || parts.back().empty()) return fail("unsupported accelerator " + std::string(accelerator));
  std::string out;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& m = parts[i];
    if (m == "Ctrl" || m == "Control") out += "<Ctrl>";
    else if (m == "Shift") out += "<Shift>";
    else if (m == "Alt") out += "<Alt>";
    else if (m == "Super" || m == "Cmd" || m == "Meta") out += "<Super>";
    else return fail("unsupported modifier " + m + " in " + std::string(accelerator));
  }
  const std::string& key = parts.back();
  if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0])) != 0) {
    out += text::ascii_lower(key);
    return out;
  }
  if (key.size() >= 2 && key[0] == 'F' && std::all_of(key.begin() + 1, key.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
    return out + key;
  }
  return fail("unsupported key " + key + " in " + std::string(accelerator));
}

}  // namespace tarn::platform
