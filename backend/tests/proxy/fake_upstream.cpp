#include "fake_upstream.hpp"

#include <sys/socket.h>

#include <chrono>

#include <nlohmann/json.hpp>

namespace tarn::proxy::testing {

namespace {
std::string sse(const nlohmann::json& j) { return "data: " + j.dump() + "\n\n"; }
std::string named(const char* event, const nlohmann::json& j) { return std::string("event: ") + event + "\n" + sse(j); }
}  // namespace

FakeUpstream::FakeUpstream(int workers) {
  routes();
  server_.set_tcp_nodelay(true);
  // Enough workers and long-lived connections that the stand-in is never the bottleneck of a
  // benchmark with 16 callers and three proxies in front of it.
  server_.new_task_queue = [workers] { return new httplib::ThreadPool(static_cast<std::size_t>(workers)); };
  server_.set_keep_alive_max_count(1'000'000);
  // cpp-httplib listens with a backlog of CPPHTTPLIB_LISTEN_BACKLOG (5 in the packaged header);
  // a burst of streams would see connects dropped, so the socket listens again with SOMAXCONN.
  int listen_fd = -1;
  server_.set_socket_options([&listen_fd](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listen_fd = sock;
  });
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (listen_fd >= 0) ::listen(listen_fd, SOMAXCONN);
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeUpstream::~FakeUpstream() {
  release();
  server_.stop();
  thread_.join();
}

std::vector<SeenRequest> FakeUpstream::seen() {
  std::lock_guard lock(mu_);
  return seen_;
}

void FakeUpstream::release() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

void FakeUpstream::keep(const httplib::Request& req) {
  std::lock_guard lock(mu_);
  seen_.push_back({req.method, req.target, req.body, req.headers, req.files, req.remote_port});
}

void FakeUpstream::routes() {
  server_.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
    keep(req);
    auto body = nlohmann::json::parse(req.body);
    std::string model = body.value("model", "");
    if (model == "error-429") {
      res.status = 429;
      res.set_content(R"({"error":{"message":"upstream says slow down","type":"rate_limit_error"}})", "application/json");
      return;
    }
    if (model.rfind("error-", 0) == 0) {  // error-<status>, streamed or not: the provider's own body
      res.status = std::atoi(model.c_str() + 6);
      res.set_content("{\"error\":{\"message\":\"provider says " + model + "\"}}", "application/json");
      return;
    }
    if (!body.value("stream", false)) {
      if (model == "hold") {
        ++holding;
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return released_; });
      }
      res.set_content(nlohmann::json{{"model", model},
                                     {"choices", {{{"message", {{"content", "hi"}}}}}},
                                     {"usage", {{"prompt_tokens", 1000}, {"completion_tokens", 500},
                                                {"prompt_tokens_details", {{"cached_tokens", 400}}}}}}
                          .dump(),
                      "application/json");
      return;
    }
    const bool with_usage = body.contains("stream_options") && body["stream_options"].value("include_usage", false);
    res.set_chunked_content_provider("text/event-stream", [this, model, with_usage, step = 0](size_t, httplib::DataSink& sink) mutable {
      auto delta = [](const char* text) { return sse({{"choices", {{{"delta", {{"content", text}}}}}}}); };
      if (model == "endless") {
        std::string d = delta("tick");
        if (!sink.write(d.data(), d.size())) {
          endless_stopped = true;
          return false;
        }
        ++endless_chunks;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return true;
      }
      if (step == 0) {
        std::string d = delta("first");
        sink.write(d.data(), d.size());
        ++step;
        return true;
      }
      if (model == "slow" && step == 1) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return released_; });
      }
      if (model == "broken" && step == 1) {
        std::string d = delta("second");
        sink.write(d.data(), d.size());
        ++step;
        return true;
      }
      if (model == "broken") return false;
      std::string rest = delta("rest");
      if (with_usage) rest += sse({{"choices", nlohmann::json::array()}, {"usage", {{"prompt_tokens", 200}, {"completion_tokens", 100}}}});
      rest += "data: [DONE]\n\n";
      sink.write(rest.data(), rest.size());
      sink.done();
      return true;
    });
  });

  server_.Post("/v1/messages", [this](const httplib::Request& req, httplib::Response& res) {
    keep(req);
    auto body = nlohmann::json::parse(req.body);
    if (!body.value("stream", false)) {
      res.set_content(R"({"type":"message","usage":{"input_tokens":100,"cache_creation_input_tokens":1000,"cache_read_input_tokens":2000,"output_tokens":50}})",
                      "application/json");
      return;
    }
    std::string all =
        named("message_start", {{"type", "message_start"},
                                {"message", {{"model", body.value("model", "")},
                                             {"usage", {{"input_tokens", 100}, {"cache_creation_input_tokens", 1000},
                                                        {"cache_read_input_tokens", 2000}, {"output_tokens", 1}}}}}}) +
        named("content_block_delta", {{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", "hello"}}}}) +
        named("message_delta", {{"type", "message_delta"}, {"usage", {{"output_tokens", 30}}}}) +
        named("message_delta", {{"type", "message_delta"}, {"usage", {{"output_tokens", 50}}}}) +
        named("message_stop", {{"type", "message_stop"}});
    res.set_content(all, "text/event-stream");
  });

  server_.Post(R"(/v1beta/models/([^:]+):(generateContent|streamGenerateContent))",
               [this](const httplib::Request& req, httplib::Response& res) {
                 keep(req);
                 nlohmann::json chunk = {{"candidates", {{{"content", {{"parts", {{{"text", "x"}}}}}}, {"finishReason", "STOP"}}}},
                                         {"usageMetadata", {{"promptTokenCount", 1000}, {"candidatesTokenCount", 1000}}}};
                 if (req.matches[2] == "streamGenerateContent") res.set_content(sse(chunk), "text/event-stream");
                 else res.set_content(chunk.dump(), "application/json");
               });

  server_.Post("/v1/audio/transcriptions", [this](const httplib::Request& req, httplib::Response& res) {
    keep(req);
    res.set_content(R"({"text":"hello"})", "application/json");
  });

  // Token counting: each answer names an input size that is not usage.
  server_.Post("/v1/messages/count_tokens", [this](const httplib::Request& req, httplib::Response& res) {
    keep(req);
    res.set_content(R"({"input_tokens":4321})", "application/json");
  });
  server_.Post("/v1/responses/input_tokens", [this](const httplib::Request& req, httplib::Response& res) {
    keep(req);
    res.set_content(R"({"object":"response.input_tokens","input_tokens":4321})", "application/json");
  });
  server_.Post(R"(/v1beta/models/([^:]+):countTokens)", [this](const httplib::Request& req, httplib::Response& res) {
    keep(req);
    res.set_content(R"({"totalTokens":4321,"usageMetadata":{"promptTokenCount":4321}})", "application/json");
  });
  server_.Get(R"(/v1beta/models/([^:/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    keep(req);
    res.set_content(R"({"name":"models/)" + req.matches[1].str() + R"(","inputTokenLimit":1048576})", "application/json");
  });

  server_.Get("/v1/models", [this](const httplib::Request& req, httplib::Response& res) {
    keep(req);
    res.set_header("X-Upstream-Marker", "models");
    res.set_content(R"({"data":[]})", "application/json");
  });
}

}  // namespace tarn::proxy::testing
