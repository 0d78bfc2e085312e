#pragma once
// The terminal and system feed: a bounded history per mode and live subscribers for the event
// stream. Posting never blocks; a subscriber that falls behind by more than its queue is cut
// off (its stream ends) instead of slowing anyone else.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/usage_row.hpp"

namespace tarn::backend {

class FeedSubscriber {
 public:
  // `wake`, when set, runs after each message and when the subscription ends, on the poster's
  // thread with the feed locked: it must only schedule the reader (post to its loop), never
  // read or block.
  FeedSubscriber(Mode mode, std::size_t capacity, std::function<void()> wake = {})
      : mode_(mode), capacity_(capacity), wake_(std::move(wake)) {}

  // Waits up to `wait` for the next message (compact JSON). nullopt on timeout or when the
  // subscription has ended (see ended()).
  std::optional<std::string> next(std::chrono::milliseconds wait);
  // Every message waiting now, oldest first; never waits.
  std::vector<std::string> take_all();
  bool ended() const;
  bool overflowed() const;
  Mode mode() const { return mode_; }

 private:
  friend class TerminalFeed;
  void push(const std::string& message);  // called with the feed lock held
  void end();

  const Mode mode_;
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  const std::function<void()> wake_;
  std::deque<std::string> queue_;
  bool ended_ = false;
  bool overflowed_ = false;
};

class TerminalFeed {
 public:
  explicit TerminalFeed(std::size_t history = 400, std::size_t subscriber_queue = 256);

  // Adds "id" and "ts" (ms) and "mode" to the entry, keeps it and hands it to subscribers.
  void post(Mode mode, nlohmann::json entry);
  // The same for an entry already written as the members of a JSON object (`"k":v,...`,
  // without braces, "id", "ts" or "mode"), so a poster on the hot path builds no document.
  void post_members(Mode mode, std::string_view members);
  // The newest `count` entries, oldest first.
  std::vector<nlohmann::json> recent(Mode mode, std::size_t count) const;
  // `wake`: see FeedSubscriber.
  std::shared_ptr<FeedSubscriber> subscribe(Mode mode, std::function<void()> wake = {});
  void unsubscribe(const std::shared_ptr<FeedSubscriber>& s);
  std::size_t subscriber_count() const;
  // Ends every subscription (shutdown).
  void close();
  // Puts back a history kept from an earlier run (oldest first); later ids continue after it.
  void restore(Mode mode, std::vector<nlohmann::json> entries);
  // Grows with every post, so a keeper can tell whether the history changed.
  std::int64_t version() const;

 private:
  const std::size_t history_;
  const std::size_t subscriber_queue_;
  mutable std::mutex mu_;
  std::int64_t next_id_ = 1;
  void keep(Mode mode, std::string text);  // mu_ held

  // Entries are kept as their JSON text: written once, read rarely.
  std::deque<std::string> entries_[3];
  std::vector<std::shared_ptr<FeedSubscriber>> subscribers_;
  bool closed_ = false;
};

}  // namespace tarn::backend
