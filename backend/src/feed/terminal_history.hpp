#pragma once
// Keeps the terminal history across restarts: restores it from the settings database at start,
// writes it back at most every five seconds while it changes (never on the request path) and a
// last time when stopped; a crash loses at most those last seconds of the feed.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "feed/terminal_feed.hpp"
#include "storage/document_store.hpp"

namespace tarn::backend {

class TerminalHistory {
 public:
  TerminalHistory(DocumentStore& docs, TerminalFeed& feed, std::chrono::milliseconds period = std::chrono::seconds(5));
  ~TerminalHistory();  // stops
  TerminalHistory(const TerminalHistory&) = delete;
  TerminalHistory& operator=(const TerminalHistory&) = delete;

  // Writes what changed since the last save, then ends the writer thread. Idempotent.
  void stop();

 private:
  void save_if_changed();

  DocumentStore& docs_;
  TerminalFeed& feed_;
  const std::chrono::milliseconds period_;
  std::int64_t saved_version_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tarn::backend
