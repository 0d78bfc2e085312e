#pragma once
// A targeted reader for request bodies: finds the top-level members of a JSON object and the
// byte spans of their values without building a document, so the proxy reads the few fields
// it needs and edits a body in place. Every walk is iterative and depth-bounded, so no body,
// however deeply nested, can exhaust the stack.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::proxy {

inline constexpr std::size_t kMaxBodyNesting = 512;

struct JsonMember {
  std::string key;         // decoded
  std::size_t value_begin = 0;
  std::size_t value_end = 0;  // one past the value
};

struct ObjectScan {
  bool ok = false;         // a single object, nothing but blanks around it
  bool too_deep = false;   // nests deeper than the bound (ok is false then)
  std::size_t open = 0;    // position of '{'
  std::size_t close = 0;   // position of the matching '}'
  std::vector<JsonMember> members;  // in text order, duplicates kept

  // The last member named `key` (the one a JSON reader keeps).
  const JsonMember* find(std::string_view key) const;
};

ObjectScan scan_object(std::string_view text, std::size_t max_depth = kMaxBodyNesting);

// `text` with `[begin, end)` replaced.
std::string splice(std::string_view text, std::size_t begin, std::size_t end, std::string_view with);

}  // namespace tarn::proxy
