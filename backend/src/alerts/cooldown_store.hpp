#pragma once
// The one record of which alert went where and until when it stays quiet: per alert key and
// channel ("desktop" for the native notification, the outbound channel ids for the rest), kept
// in tarn.db so a restarted backend does not say the same thing again.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarn::backend {
class DocumentStore;
}

namespace tarn::backend::alerts {

inline constexpr const char* kDesktopChannel = "desktop";

class CooldownStore {
 public:
  // `docs` may be null (nothing is kept across restarts then).
  CooldownStore(DocumentStore* docs, std::function<std::int64_t()> now_ms);

  // Takes the window for (key, channel) when none runs: true once per window.
  bool claim(const std::string& key, const std::string& channel, std::int64_t window_ms, const std::string& event_type);
  // The end of the window running for (key, channel), if one runs.
  std::optional<std::int64_t> until(const std::string& key, const std::string& channel);
  // Starts (or restarts) the window after a send was accepted.
  void start(const std::string& key, const std::string& channel, std::int64_t window_ms, const std::string& event_type);
  // Ends every window of `key`: what it warns of is over, so its return is news again.
  void clear(const std::string& key);

  struct Entry {
    std::string key, channel, event_type;
    std::int64_t sent_ms = 0, until_ms = 0;
  };
  std::vector<Entry> active();

 private:
  struct Window {
    std::int64_t sent_ms = 0, until_ms = 0;
    std::string event_type;
  };
  void save();  // with mu_ held

  DocumentStore* docs_;
  std::function<std::int64_t()> now_;
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Window> windows_;
};

}  // namespace tarn::backend::alerts
