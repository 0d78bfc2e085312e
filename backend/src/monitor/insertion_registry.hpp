#pragma once
// Requests to place a text in a chat page's composer, keyed by the page's nonce: registered by
// a page, claimed and answered by the browser extension, polled by the page. Nothing here
// submits anything; the extension only fills the composer. Pure, with the time passed in.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarn::backend::monitor {

// Unclaimed requests expire: the page gives up after a minute, and a late claim must not paste
// a handoff the user no longer expects.
inline constexpr std::int64_t kInsertionTtlMs = 90'000;
// A claimed request is answered within moments (the paste itself is synchronous); one left
// unanswered this long (the tab closed or crashed mid-paste) is recorded as not confirmed, so
// the asking page learns the outcome instead of waiting out its own deadline.
inline constexpr std::int64_t kClaimAnswerMs = 10'000;
inline constexpr std::size_t kMaxInsertions = 256;
inline constexpr std::size_t kMaxInsertText = 256 * 1024;

struct Insertion {
  std::string nonce;
  std::string target;  // "active" or "paste"
  std::string page_id;  // active: the page to paste into; paste: the page that claimed it
  std::string text;     // active only
  std::string url;      // paste only
  std::string payload_sha256;  // paste only, may be empty
  std::string state = "registered";  // registered, claimed, pasted, failed
  std::string detail;
  std::int64_t created_ms = 0;
  std::int64_t updated_ms = 0;
};

struct RegistryAnswer {
  int status = 200;
  std::string detail;  // the refusal's reason
};

class InsertionRegistry {
 public:
  // `page_known` says whether an "active" target names a fresh monitored page.
  RegistryAnswer add(const nlohmann::json& body, bool page_known, std::int64_t now_ms);
  // The page's view: {"state", "detail"}; nullopt for an unknown or expired nonce.
  std::optional<nlohmann::json> state(const std::string& nonce, std::int64_t now_ms);
  // Registered "active" requests for one page, oldest first.
  std::vector<Insertion> pending_for(const std::string& page_id, std::int64_t now_ms);
  // Whether `nonce` is a Copy+Open request waiting for a page on the host of `body.url`. The
  // extension asks before it reads the clipboard, so a link with a made-up marker reads nothing.
  RegistryAnswer check(const std::string& nonce, const nlohmann::json& body, std::int64_t now_ms);
  // The extension takes a request. For "paste" it sends the hash of the clipboard it is about
  // to paste; a different hash fails the request ("clipboard_changed"). A "failure" (the
  // clipboard was empty, unreadable or too slow) takes and fails a paste request in one step.
  RegistryAnswer claim(const std::string& nonce, const nlohmann::json& body, std::int64_t now_ms,
                       Insertion* claimed = nullptr);
  // The extension's outcome of a claimed request: "pasted" or "failed" with a reason code.
  RegistryAnswer result(const std::string& nonce, const nlohmann::json& body, std::int64_t now_ms);

 private:
  void expire(std::int64_t now_ms);
  std::map<std::string, Insertion> entries_;
  // Every nonce ever registered in this run, so a replayed nonce is refused even after its
  // entry is gone.
  std::map<std::string, std::int64_t> seen_;
};

bool valid_nonce(const std::string& nonce);
bool known_failure_reason(const std::string& reason);
// The "host[:port]" of an http or https address; empty for anything else.
std::string url_host(const std::string& url);

}  // namespace tarn::backend::monitor
