#include "monitor/insertion_registry.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "monitor/page_model.hpp"

namespace tarn::backend::monitor {
namespace {

using nlohmann::json;

bool hex_lower(const std::string& s, std::size_t min, std::size_t max) {
  return s.size() >= min && s.size() <= max &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string str(const json& body, const char* key) {
  return body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : std::string();
}

bool wrong_type(const json& body, const char* key) {
  return body.contains(key) && !body[key].is_null() && !body[key].is_string();
}

RegistryAnswer refuse(int status, std::string detail) { return RegistryAnswer{status, std::move(detail)}; }

// A paste target is a fresh chat on a provider's own site, over https, carrying our marker.
bool paste_url_ok(const std::string& url) {
  return url.size() <= 2048 && url.rfind("https://", 0) == 0 && url.find("tarn-paste-handoff") != std::string::npos;
}

}  // namespace

bool valid_nonce(const std::string& nonce) { return hex_lower(nonce, 16, 64); }

bool known_failure_reason(const std::string& r) {
  static const char* const kReasons[] = {
      "draft_preserved",    "composer_not_found", "conversation_changed",  "insert_lost",
      "insert_failed",      "focus_redirected",   "clipboard_empty",       "clipboard_unavailable",
      "clipboard_changed",  "clipboard_timeout",  "insert_not_confirmed",  "identity_unavailable"};
  return std::any_of(std::begin(kReasons), std::end(kReasons), [&](const char* k) { return r == k; });
}

std::string url_host(const std::string& url) {
  std::size_t start = 0;
  if (url.rfind("https://", 0) == 0) start = 8;
  else if (url.rfind("http://", 0) == 0) start = 7;
  else return {};
  std::string host = url.substr(start, url.find_first_of("/?#", start) - start);
  if (host.find_first_of("@\\ ") != std::string::npos) return {};
  return text::ascii_lower(host);
}

void InsertionRegistry::expire(std::int64_t now_ms) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    Insertion& e = it->second;
    if (now_ms - e.created_ms > kInsertionTtlMs) {
      it = entries_.erase(it);
      continue;
    }
    if (e.state == "claimed" && now_ms - e.updated_ms > kClaimAnswerMs) {
      e.state = "failed";
      e.detail = "insert_not_confirmed";
      e.updated_ms = now_ms;
    }
    ++it;
  }
  for (auto it = seen_.begin(); it != seen_.end();) {
    // Nonces are 16 random bytes; remembering them for an hour covers any replay that matters.
    if (now_ms - it->second > 3'600'000) it = seen_.erase(it);
    else ++it;
  }
}

RegistryAnswer InsertionRegistry::add(const json& body, bool page_known, std::int64_t now_ms) {
  expire(now_ms);
  for (const char* key : {"nonce", "target", "page_id", "text", "url", "payload_sha256"})
    if (wrong_type(body, key)) return refuse(400, std::string(key) + " must be a string");
  Insertion e;
  e.nonce = str(body, "nonce");
  e.target = str(body, "target");
  if (!valid_nonce(e.nonce)) return refuse(400, "nonce must be 16 to 64 lower-case hex digits");
  if (seen_.count(e.nonce)) return refuse(409, "nonce already used");
  if (e.target == "active") {
    e.page_id = str(body, "page_id");
    e.text = str(body, "text");
    if (!valid_page_id(e.page_id)) return refuse(400, "page_id is required for the active target");
    if (e.text.empty()) return refuse(400, "text is required for the active target");
    if (e.text.size() > kMaxInsertText) return refuse(413, "text is longer than 256 KiB");
    if (!page_known) return refuse(409, "page_id is not a current monitored page");
  } else if (e.target == "paste") {
    e.url = str(body, "url");
    e.payload_sha256 = str(body, "payload_sha256");
    if (!paste_url_ok(e.url)) return refuse(400, "url must be an https chat address carrying the paste marker");
    if (!e.payload_sha256.empty() && !hex_lower(e.payload_sha256, 64, 64))
      return refuse(400, "payload_sha256 must be 64 lower-case hex digits");
  } else {
    return refuse(400, "target must be active or paste");
  }
  if (entries_.size() >= kMaxInsertions) {
    // The oldest entry goes; its page stops polling after a minute anyway.
    auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.created_ms < b.second.created_ms;
    });
    entries_.erase(oldest);
  }
  e.created_ms = e.updated_ms = now_ms;
  seen_[e.nonce] = now_ms;
  entries_.emplace(e.nonce, std::move(e));
  return {};
}

std::optional<json> InsertionRegistry::state(const std::string& nonce, std::int64_t now_ms) {
  expire(now_ms);
  auto it = entries_.find(nonce);
  if (it == entries_.end()) return std::nullopt;
  return json{{"state", it->second.state}, {"detail", it->second.detail.empty() ? json(nullptr) : json(it->second.detail)}};
}

std::vector<Insertion> InsertionRegistry::pending_for(const std::string& page_id, std::int64_t now_ms) {
  expire(now_ms);
  std::vector<Insertion> out;
  for (const auto& [n, e] : entries_)
    if (e.target == "active" && e.state == "registered" && e.page_id == page_id) out.push_back(e);
  std::sort(out.begin(), out.end(), [](const Insertion& a, const Insertion& b) { return a.created_ms < b.created_ms; });
  return out;
}

RegistryAnswer InsertionRegistry::check(const std::string& nonce, const json& body, std::int64_t now_ms) {
  expire(now_ms);
  if (wrong_type(body, "page_id") || wrong_type(body, "url")) return refuse(400, "page_id and url must be strings");
  if (!valid_page_id(str(body, "page_id"))) return refuse(400, "page_id is required");
  const std::string host = url_host(str(body, "url"));
  if (host.empty()) return refuse(400, "url must be the page's http or https address");
  auto it = entries_.find(nonce);
  // One answer for every kind of miss, so a probing page learns nothing about other requests.
  if (it == entries_.end() || it->second.target != "paste" || it->second.state != "registered" ||
      url_host(it->second.url) != host)
    return refuse(404, "no Copy+Open request for this page");
  return {};
}

RegistryAnswer InsertionRegistry::claim(const std::string& nonce, const json& body, std::int64_t now_ms,
                                        Insertion* claimed) {
  expire(now_ms);
  auto it = entries_.find(nonce);
  if (it == entries_.end()) return refuse(404, "unknown or expired nonce");
  Insertion& e = it->second;
  if (e.state != "registered") return refuse(409, "already " + e.state);
  if (wrong_type(body, "page_id") || wrong_type(body, "payload_sha256") || wrong_type(body, "failure"))
    return refuse(400, "page_id, payload_sha256 and failure must be strings");
  const std::string page_id = str(body, "page_id");
  if (!valid_page_id(page_id)) return refuse(400, "page_id is required");
  if (e.target == "active" && page_id != e.page_id) return refuse(409, "the request is for another page");
  if (const std::string failure = str(body, "failure"); !failure.empty()) {
    if (e.target != "paste") return refuse(400, "failure is for Copy+Open requests only");
    if (failure != "clipboard_empty" && failure != "clipboard_unavailable" && failure != "clipboard_timeout")
      return refuse(400, "failure must be clipboard_empty, clipboard_unavailable or clipboard_timeout");
    e.page_id = page_id;
    e.state = "failed";
    e.detail = failure;
    e.updated_ms = now_ms;
    if (claimed) *claimed = e;
    return {};
  }
  if (e.target == "paste") {
    const std::string hash = str(body, "payload_sha256");
    if (!e.payload_sha256.empty()) {
      if (hash.empty()) {
        e.state = "failed";
        e.detail = "identity_unavailable";
        e.updated_ms = now_ms;
        return refuse(409, e.detail);
      }
      if (hash != e.payload_sha256) {
        e.state = "failed";
        e.detail = "clipboard_changed";
        e.updated_ms = now_ms;
        return refuse(409, e.detail);
      }
    }
    e.page_id = page_id;
  }
  e.state = "claimed";
  e.updated_ms = now_ms;
  if (claimed) *claimed = e;
  return {};
}

RegistryAnswer InsertionRegistry::result(const std::string& nonce, const json& body, std::int64_t now_ms) {
  expire(now_ms);
  auto it = entries_.find(nonce);
  if (it == entries_.end()) return refuse(404, "unknown or expired nonce");
  Insertion& e = it->second;
  if (wrong_type(body, "state") || wrong_type(body, "detail") || wrong_type(body, "page_id"))
    return refuse(400, "state, detail and page_id must be strings");
  // A result before the claim, or a second result, is out of order: the first answer stands.
  if (e.state != "claimed") return refuse(409, e.state == "registered" ? "not claimed yet" : "already " + e.state);
  if (str(body, "page_id") != e.page_id) return refuse(409, "the request was claimed by another page");
  const std::string state = str(body, "state");
  const std::string detail = str(body, "detail");
  if (state == "pasted") {
    if (!detail.empty() && detail != "payload_present") return refuse(400, "detail of pasted must be payload_present");
  } else if (state == "failed") {
    if (!known_failure_reason(detail)) return refuse(400, "detail must be a known failure reason");
  } else {
    return refuse(400, "state must be pasted or failed");
  }
  e.state = state;
  e.detail = detail;
  e.updated_ms = now_ms;
  return {};
}

}  // namespace tarn::backend::monitor
