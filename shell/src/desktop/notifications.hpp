#pragma once
// Local alerts of the pages as desktop notifications, answered with a status object.
#include <optional>
#include <string>

#include "json/json.hpp"
#include "platform/platform.hpp"

namespace tarn::desktop {

// {"detail", "ok", "status"}: "invalid_payload" for a blank title, "native_error" with the
// service's text, else "posted_local" (posting is not delivery).
json::Value send_native_notification(platform::Platform& platform, const std::string& title,
                                     const std::optional<std::string>& body);

// White space (space, tab, CR, LF, FF, VT and the Unicode spaces) removed from both ends.
std::string trim_white_space(std::string_view text);

}  // namespace tarn::desktop
