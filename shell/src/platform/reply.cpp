#include "platform/reply.hpp"

#include <mutex>
#include <utility>

namespace tarn::platform {

struct ReplyState {
  std::mutex mutex;
  Reply::Sink sink;  // empty once answered

  // The sink runs outside the lock: it may post, and a sink that answers synchronously may
  // drop the last copy of this very reply.
  bool send(Result<json::Value>&& answer) {
    Reply::Sink taken;
    {
      std::lock_guard lock(mutex);
      if (!sink) return false;
      taken = std::exchange(sink, nullptr);
    }
    taken(std::move(answer));
    return true;
  }

  ~ReplyState() {
    if (sink) sink(fail("the command ended without an answer"));
  }
};

Reply::Reply(Sink sink) : state_(std::make_shared<ReplyState>()) { state_->sink = std::move(sink); }

bool Reply::send(Result<json::Value> answer) const { return state_->send(std::move(answer)); }

bool Reply::answered() const {
  std::lock_guard lock(state_->mutex);
  return !state_->sink;
}

void Reply::discard() const {
  Reply::Sink dropped;
  std::lock_guard lock(state_->mutex);
  dropped = std::exchange(state_->sink, nullptr);
}

Reply::Watch Reply::watch() const {
  Watch w;
  w.state_ = state_;
  return w;
}

bool Reply::Watch::send(Result<json::Value> answer) const {
  auto state = state_.lock();
  return state && state->send(std::move(answer));
}

}  // namespace tarn::platform
