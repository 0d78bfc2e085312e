#pragma once
// The page side of the page <-> shell transport: the script injected at document start that
// defines window.__TARN_IPC__, and the texts exchanged with it.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "json/json.hpp"

namespace tarn::platform {

// Name of the script message handler the transport posts to.
inline constexpr std::string_view kMessageHandlerName = "tarn";
// Internal commands of the current window, answered by the platform itself.
inline constexpr std::string_view kWindowCommandPrefix = "__window.";
// Local event with the new inner size (physical pixels) after the window was resized.
inline constexpr std::string_view kWindowResizedEvent = "__window.resized";

// The script world that alone holds the message handler.
inline constexpr const char* kBridgeWorld = "tarn-bridge";

// Defines a frozen window.__TARN_IPC__ (see platform.hpp) once per document.
const std::string& transport_script();
// Runs in kBridgeWorld in the top frame only: relays the transport's calls to the message
// handler when the page is the app's own (tarn://localhost), and nothing otherwise.
const std::string& gate_script();

// The script that hands one event to every listener of a page.
std::string dispatch_script(std::string_view event, const json::Value& payload);

// A call as posted by the transport: {"cmd": string, "args": object}.
struct PostedCall {
  std::string command;
  json::Value args;
};
Result<PostedCall> decode_posted_call(std::string_view text);

// The answer text the transport resolves ({"ok": value}) or rejects with ({"error": text}).
std::string encode_answer(const Result<json::Value>& answer);

// "Ctrl+Shift+H" -> "<Ctrl><Shift>h", the accelerator form of the toolkit; an error for a key
// or modifier it does not know.
Result<std::string> toolkit_accelerator(std::string_view accelerator);

}  // namespace tarn::platform
