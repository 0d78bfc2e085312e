#pragma once
// Seeded generators of JSON values and of damaged JSON text for the decoder and save-path
// fuzz tests. Keys are drawn mostly from the names the shell gives meaning to, so that random
// documents reach deep into the records and the policy projection.
#include <random>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace tarn::testing_json {

class RandomJson {
 public:
  explicit RandomJson(std::uint32_t seed) : rng_(seed) {}

  std::mt19937& rng() { return rng_; }
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  json::Value value(int depth = 4) {
    switch (below(depth > 0 ? 9 : 6)) {
      case 0: return nullptr;
      case 1: return below(2) == 1;
      case 2: return static_cast<std::int64_t>(std::uniform_int_distribution<std::int64_t>(-300, 300)(rng_));
      case 3: return std::uniform_real_distribution<double>(-1e3, 1e3)(rng_);
      case 4: return big_number();
      case 5: return text();
      case 6:
      case 7: return object(depth - 1);
      default: {
        json::Value a = json::Array{};
        for (int i = below(4); i > 0; --i) a.push_back(value(depth - 1));
        return a;
      }
    }
  }

  json::Value object(int depth) {
    json::Value o = json::Object{};
    for (int i = below(6); i > 0; --i) o[key()] = value(depth);
    return o;
  }

  std::string key() {
    static const std::vector<std::string> known = {
        "limits", "limitProfiles", "unlimitedFlags", "projects", "providers", "limit", "warning", "unlimited",
        "budget", "rateLimits", "rpmCap", "rpmEnabled", "tpmCap", "tpmEnabled", "modelCaps", "limitModels",
        "rpm", "tpm", "name", "theme", "gaugeCount", "gauges", "gaugeBinding", "position", "size", "x", "y",
        "width", "height", "family", "option", "visibleLines", "expanded", "opacity", "pinned", "currentMode",
        "mode", "projectName", "appMode"};
    if (below(5) == 0) return text();
    return known[static_cast<std::size_t>(below(static_cast<int>(known.size())))];
  }

  std::string text() {
    static const std::vector<std::string> pieces = {"a", "Z", " ", "\"", "\\", "\n", "\x01", "\xc3\xa9",
                                                    "\xe2\x80\x83", "live", "sandbox", "\xf0\x9f\x98\x80"};
    std::string out;
    for (int i = below(5); i > 0; --i) out += pieces[static_cast<std::size_t>(below(static_cast<int>(pieces.size())))];
    return out;
  }

  // Damages JSON text with a few random edits.
  std::string mutate(std::string text) {
    static const std::string alphabet = "{}[]\":,0123456789.-+eE \n\tnulltruefalse\\u\xff\xc3";
    for (int edits = 1 + below(4); edits > 0; --edits) {
      const std::size_t at = text.empty() ? 0 : static_cast<std::size_t>(below(static_cast<int>(text.size())));
      switch (below(4)) {
        case 0:
          if (!text.empty()) text.erase(at, 1);
          break;
        case 1: text.insert(at, 1, alphabet[static_cast<std::size_t>(below(static_cast<int>(alphabet.size())))]); break;
        case 2: text.resize(at); break;
        default: text.insert(at, text.substr(at, static_cast<std::size_t>(below(12)))); break;
      }
    }
    return text;
  }

 private:
  json::Value big_number() {
    switch (below(4)) {
      case 0: return std::uint64_t{18446744073709551615ULL};
      case 1: return std::int64_t{-9223372036854775807LL - 1};
      case 2: return 1e300;
      default: return 5.0;
    }
  }

  std::mt19937 rng_;
};

}  // namespace tarn::testing_json
