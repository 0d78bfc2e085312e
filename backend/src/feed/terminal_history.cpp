#include "feed/terminal_history.hpp"

#include <cstdio>

#include "system/clock.hpp"

namespace tarn::backend {
namespace {

constexpr Mode kModes[] = {Mode::live, Mode::showcase, Mode::sandbox};

std::string history_key(Mode m) { return "terminal/" + std::string(to_string(m)); }

}  // namespace

TerminalHistory::TerminalHistory(DocumentStore& docs, TerminalFeed& feed, std::chrono::milliseconds period)
    : docs_(docs), feed_(feed), period_(period) {
  for (Mode m : kModes) {
    const auto text = docs_.get(history_key(m));
    if (!text) continue;
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (!j.is_array()) continue;  // a damaged copy is dropped, not fatal
    feed_.restore(m, std::vector<nlohmann::json>(j.begin(), j.end()));
  }
  saved_version_ = feed_.version();
  thread_ = std::thread([this] {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      cv_.wait_for(lock, period_, [&] { return stopping_; });
      lock.unlock();
      save_if_changed();
      lock.lock();
    }
  });
}

TerminalHistory::~TerminalHistory() { stop(); }

void TerminalHistory::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  save_if_changed();
}

void TerminalHistory::save_if_changed() {
  const std::int64_t v = feed_.version();
  if (v == saved_version_) return;
  std::vector<std::pair<std::string, std::string>> docs;
  for (Mode m : kModes) {
    nlohmann::json a = nlohmann::json::array();
    for (auto& e : feed_.recent(m, 400)) a.push_back(std::move(e));
    docs.emplace_back(history_key(m), a.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  try {
    docs_.put_all(docs, now_ms());
    saved_version_ = v;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarn-backend: the terminal history could not be saved: %s\n", e.what());
  }
}

}  // namespace tarn::backend
