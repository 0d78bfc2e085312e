#pragma once
// Checks applied to every request before it runs: the local token, the Host header (DNS
// rebinding) and the Origin header (other web pages). Pure functions, no I/O.
#include <string>
#include <string_view>
#include <vector>

namespace tarn::backend {

// The app's own page origin; development origins are added explicitly by configuration.
inline constexpr std::string_view kAppOrigin = "tarn://localhost";
// The browser extension's origin. Its id follows from the public key in extension/manifest.json,
// so it is the same on every machine. It may reach only the extension paths, which check the
// pairing secret instead of the local token (the extension never learns that).
inline constexpr std::string_view kExtensionOrigin = "chrome-extension://fdjkdbhmcagcbhgbcdpojbeaceabnjdl";
inline bool is_extension_path(std::string_view path) { return path.rfind("/extension/", 0) == 0; }

// Callers that cannot know the per-start token and are checked by a secret of their own: the
// extension's paths (the pairing code) and the coding agent's status-line push (a per-user
// secret its script reads from the app's data folder).
bool skips_local_token(std::string_view path);

// Whether a request carrying this Origin may reach `path`: the extension's paths take only the
// extension's origin, every other path only the app's and the development origins.
bool origin_permitted(std::string_view path, std::string_view origin, const std::vector<std::string>& dev_origins);

// Compares in time that depends only on the lengths, so a wrong token leaks nothing about the
// right one through timing. An empty expected token never matches.
bool token_matches(std::string_view expected, std::string_view given);

// True when the Host header names a loopback name with exactly our port: "127.0.0.1:P",
// "localhost:P" or "[::1]:P" (case-insensitive names). A Host without a port is refused: a
// browser always sends the port for a non-default one, and our port is never 80.
bool host_allowed(std::string_view host_header, int port);

// True when the Origin is the app origin or one of the configured development origins
// (exact, case-sensitive comparison as browsers serialise origins).
bool origin_allowed(std::string_view origin, const std::vector<std::string>& dev_origins);

// Splits a comma-separated list of origins, trimming blanks and dropping empty items and
// anything that is not a plain "scheme://host[:port]" (no path, no wildcard).
std::vector<std::string> parse_origin_list(std::string_view text);

}  // namespace tarn::backend
