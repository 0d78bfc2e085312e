#pragma once
// The answer to one page call, for a command that answers later (from a worker thread).
#include <chrono>
#include <functional>
#include <memory>

#include "base/result.hpp"
#include "json/json.hpp"

namespace tarn::platform {

struct ReplyState;

// How long a page waits for a command that answers later; then its promise rejects.
inline constexpr std::chrono::seconds kLateAnswerDeadline{30};

// Copies share one answer. Any thread may give it: the first answer goes to the sink, every
// later one is ignored. When the last copy is dropped unanswered, the sink gets an error, so a
// page never waits for a command that lost its answer. The sink is the platform's: it carries
// the answer to the UI thread and to the page, if the page still exists.
class Reply {
 public:
  using Sink = std::function<void(Result<json::Value>)>;
  explicit Reply(Sink sink);

  // Any thread. True when this answer was the first.
  bool send(Result<json::Value> answer) const;
  bool answered() const;
  // Closes the call without an answer through this reply: the caller answered another way.
  void discard() const;

  // Answers only while some Reply still holds the call open; for the deadline timer, which
  // must not itself keep the call open.
  class Watch {
   public:
    bool send(Result<json::Value> answer) const;

   private:
    friend class Reply;
    std::weak_ptr<ReplyState> state_;
  };
  Watch watch() const;

 private:
  std::shared_ptr<ReplyState> state_;
};

}  // namespace tarn::platform
