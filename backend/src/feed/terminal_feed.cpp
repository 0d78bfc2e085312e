#include "feed/terminal_feed.hpp"

#include <algorithm>

#include "storage/json_text.hpp"
#include "system/clock.hpp"

namespace tarn::backend {

std::optional<std::string> FeedSubscriber::next(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, wait, [&] { return !queue_.empty() || ended_; });
  if (queue_.empty()) return std::nullopt;
  std::string m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

std::vector<std::string> FeedSubscriber::take_all() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  return out;
}

bool FeedSubscriber::ended() const {
  std::lock_guard lock(mu_);
  return ended_ && queue_.empty();
}

bool FeedSubscriber::overflowed() const {
  std::lock_guard lock(mu_);
  return overflowed_;
}

void FeedSubscriber::push(const std::string& message) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    if (queue_.size() >= capacity_) {
      // Too far behind: drop the client rather than grow without bound or block the feed.
      overflowed_ = true;
      ended_ = true;
      queue_.clear();
    } else {
      queue_.push_back(message);
    }
  }
  cv_.notify_all();
  if (wake_) wake_();
}

void FeedSubscriber::end() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  cv_.notify_all();
  if (wake_) wake_();
}

TerminalFeed::TerminalFeed(std::size_t history, std::size_t subscriber_queue)
    : history_(history), subscriber_queue_(subscriber_queue) {}

void TerminalFeed::post(Mode mode, nlohmann::json entry) {
  if (!entry.is_object()) entry = nlohmann::json{{"message", entry}};
  if (!entry.contains("ts")) entry["ts"] = now_ms();
  entry["mode"] = std::string(to_string(mode));
  std::lock_guard lock(mu_);
  entry["id"] = next_id_++;
  keep(mode, entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void TerminalFeed::post_members(Mode mode, std::string_view members) {
  std::string text = "{\"ts\":";
  json_text::append_number(text, now_ms());
  text += ",\"mode\":\"";
  text += to_string(mode);
  text += "\",";
  text += members;
  std::lock_guard lock(mu_);
  text += ",\"id\":";
  json_text::append_number(text, next_id_++);
  text += '}';
  keep(mode, std::move(text));
}

void TerminalFeed::keep(Mode mode, std::string text) {
  auto& list = entries_[static_cast<int>(mode)];
  list.push_back(std::move(text));
  while (list.size() > history_) list.pop_front();
  for (const auto& s : subscribers_)
    if (s->mode() == mode) s->push(list.back());
  subscribers_.erase(std::remove_if(subscribers_.begin(), subscribers_.end(),
                                    [](const std::shared_ptr<FeedSubscriber>& s) { return s->overflowed(); }),
                     subscribers_.end());
}

std::vector<nlohmann::json> TerminalFeed::recent(Mode mode, std::size_t count) const {
  std::vector<std::string> texts;
  {
    std::lock_guard lock(mu_);
    const auto& list = entries_[static_cast<int>(mode)];
    const std::size_t n = std::min(count, list.size());
    texts.assign(list.end() - static_cast<std::ptrdiff_t>(n), list.end());
  }
  // Parsed outside the lock: posts on the proxy's hot path never wait for a reader.
  std::vector<nlohmann::json> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(nlohmann::json::parse(t, nullptr, false));
  return out;
}

std::shared_ptr<FeedSubscriber> TerminalFeed::subscribe(Mode mode, std::function<void()> wake) {
  auto s = std::make_shared<FeedSubscriber>(mode, subscriber_queue_, std::move(wake));
  std::lock_guard lock(mu_);
  if (closed_) {
    s->end();
  } else {
    subscribers_.push_back(s);
  }
  return s;
}

void TerminalFeed::unsubscribe(const std::shared_ptr<FeedSubscriber>& s) {
  std::lock_guard lock(mu_);
  subscribers_.erase(std::remove(subscribers_.begin(), subscribers_.end(), s), subscribers_.end());
}

std::size_t TerminalFeed::subscriber_count() const {
  std::lock_guard lock(mu_);
  return subscribers_.size();
}

void TerminalFeed::restore(Mode mode, std::vector<nlohmann::json> entries) {
  std::lock_guard lock(mu_);
  auto& list = entries_[static_cast<int>(mode)];
  std::deque<std::string> kept;
  for (auto& e : entries) {
    if (!e.is_object()) continue;
    if (e.contains("id") && e["id"].is_number_integer()) next_id_ = std::max(next_id_, e["id"].get<std::int64_t>() + 1);
    kept.push_back(e.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  for (auto& e : list) kept.push_back(std::move(e));  // anything posted before the restore stays newest
  while (kept.size() > history_) kept.pop_front();
  list = std::move(kept);
}

std::int64_t TerminalFeed::version() const {
  std::lock_guard lock(mu_);
  return next_id_;
}

void TerminalFeed::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (const auto& s : subscribers_) s->end();
  subscribers_.clear();
}

}  // namespace tarn::backend
