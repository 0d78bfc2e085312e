#include "alert_mirror/alert_mirror.hpp"

#include "desktop/notifications.hpp"
#include "loopback_http/loopback_client.hpp"
#include "provider_limits/api_base.hpp"

namespace tarn::alert_mirror {

Result<std::string> loopback_get(std::uint16_t port, const std::string& target, const std::string& token,
                                 std::chrono::milliseconds timeout) {
  loopback_http::Request request;
  request.target = target;
  request.headers = {{"X-Tarn-Local-Token", token}, {"X-Tarn-Mode", "live"}};
  auto reply = loopback_http::exchange(port, request, {timeout, timeout});
  if (!reply.answered()) return fail(reply.error);
  if (reply.status != 200) return fail("answer " + std::to_string(reply.status));
  return std::move(reply.body);
}

AlertMirror::AlertMirror(MirrorDeps deps) : d_(std::move(deps)) {
  if (!d_.now_ms) d_.now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
}

AlertMirror::~AlertMirror() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void AlertMirror::start() { thread_ = std::thread([this] { loop(); }); }

void AlertMirror::show(platform::Platform& platform, const AlertEvent& event, std::int64_t now_ms,
                       const std::function<void(const std::string&)>& diagnostic) {
  json::Value visible;  // unknown unless the window answers
  if (auto main = platform.find_window("main")) {
    if (auto v = main->is_visible()) visible = *v;
  }
  const json::Value status = desktop::send_native_notification(platform, event.title, event.body);
  (void)platform.emit(kPostedEvent, posted_payload(event, status, visible));
  if (diagnostic) {
    diagnostic("Native alert " + std::string(status.value("ok", false) ? "posted" : "failed") + " (" + event.kind + ", " +
               std::to_string(event.ts > 0 ? now_ms - event.ts : -1) + " ms after it was raised): " + event.title);
  }
}

void AlertMirror::loop() {
  std::int64_t after = 0;
  std::string last_error;
  std::unique_lock lock(mu_);
  while (!stop_) {
    lock.unlock();
    auto base = d_.api_base ? d_.api_base() : Result<std::string>(fail("no api base"));
    if (base) {
      auto hp = provider_limits::parse_api_base_host_port(*base);
      if (hp) {
        auto body = loopback_get(hp->port, "/alerts/native?after=" + std::to_string(after), d_.token ? d_.token() : "",
                                 std::chrono::milliseconds(2000));
        auto batch = body ? parse_alert_batch(*body) : Result<AlertBatch>(fail(body.error()));
        if (batch) {
          // A backend that started again counts from 1: take its events from the start.
          if (batch->latest < after) after = 0;
          for (const auto& e : batch->events) {
            after = std::max(after, e.id);
            platform::Platform* p = d_.platform;
            auto diag = d_.diagnostic;
            auto now = d_.now_ms;
            (void)p->post([p, e, diag, now] { show(*p, e, now(), diag); });
          }
          last_error.clear();
        } else if (batch.error() != last_error) {
          last_error = batch.error();
          if (d_.diagnostic) {
            auto diag = d_.diagnostic;
            const std::string text = "Native alerts unavailable: " + last_error;
            (void)d_.platform->post([diag, text] { diag(text); });
          }
        }
      }
    }
    lock.lock();
    cv_.wait_for(lock, d_.period, [this] { return stop_; });
  }
}

}  // namespace tarn::alert_mirror
