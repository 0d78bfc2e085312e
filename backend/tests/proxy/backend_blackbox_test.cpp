// The real tarn-backend binary in front of the fake upstream: what a user's SDK sees, what
// the stats endpoints then show, and that no credential reaches the logs or the database.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "fake_upstream.hpp"
#include "test_support.hpp"

namespace tarn::proxy {
namespace {

using testing::FakeUpstream;
using testing::stream_post;
using testing::wait_until;
namespace fs = std::filesystem;
constexpr const char* kSecret = "sk-live-credential-4242";
const std::string kToken(64, 'b');

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ProxyBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tarn-proxy-bb-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    launch();
  }

  // Starts the backend on this test's folder and database.
  void launch() {
    // Everything the child needs is prepared before fork: other threads of this process
    // (the fake upstream) may hold locks the child could never take.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).substr(0, 5) != "TARN_") env.emplace_back(*e);
    env.push_back("TARN_LOCAL_TOKEN=" + kToken);
    env.push_back("TARN_CATALOGUE_PATH=" TARN_PROXY_FIXTURES "/fixture_catalogue.json");
    env.push_back("TARN_PROXY_UPSTREAM_OPENAI=" + upstream.base() + "/v1");
    env.push_back("TARN_PROXY_UPSTREAM_ANTHROPIC=" + upstream.base());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string db = (dir / "tarn.db").string();
    std::vector<std::string> args{TARN_BACKEND_BINARY, "--bind-host", "127.0.0.1", "--bind-port", "0", "--db-path", db};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out = ::open((dir / "stdout.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = ::open((dir / "stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    ASSERT_GE(err, 0);
    pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out);
    ::close(err);
    ASSERT_TRUE(wait_until([&] {
      std::string text = slurp(dir / "stdout.log");
      auto at = text.find("listening on 127.0.0.1:");
      if (at == std::string::npos) return false;
      port = std::atoi(text.c_str() + at + 23);
      return port > 0;
    })) << slurp(dir / "stderr.log");
  }

  void TearDown() override {
    stop_backend();
    upstream.release();
    fs::remove_all(dir);
  }

  void stop_backend() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(10, 0);
    return c;
  }
  httplib::Headers page() { return {{"X-Tarn-Local-Token", kToken}, {"X-Tarn-Mode", "live"}}; }
  httplib::Headers sdk(const char* project = nullptr) {
    httplib::Headers h{{"Authorization", std::string("Bearer ") + kSecret}, {"x-api-key", kSecret}};
    if (project) h.emplace("X-Tarn-Project", project);
    return h;
  }
  // Callers of streams the provider holds after their first chunk; `started` counts the
  // streams whose first chunk arrived.
  std::vector<std::thread> hold_streams(int n, std::atomic<int>& started) {
    std::vector<std::thread> callers;
    for (int i = 0; i < n; ++i)
      callers.emplace_back([this, &started] {
        httplib::Client c = client();
        c.set_read_timeout(60, 0);
        stream_post(c, "/proxy/openai/v1/chat/completions", sdk(), R"({"model":"slow","stream":true})",
                    [&](std::string_view chunk) {
                      if (chunk.find("first") != std::string_view::npos) ++started;
                      return true;
                    });
      });
    return callers;
  }
  nlohmann::json stats() {
    auto r = client().Get("/stats?source=live", page());
    return r && r->status == 200 ? nlohmann::json::parse(r->body) : nlohmann::json();
  }
  void save_limits(const nlohmann::json& limits) {
    auto current = client().Get("/settings", page());
    ASSERT_TRUE(current && current->status == 200);
    nlohmann::json body{{"enforced_limits_v1", limits},
                        {"expected_limits_revision", nlohmann::json::parse(current->body)["limits_revision"]}};
    auto r = client().Post("/settings", page(), body.dump(), "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
  }

  FakeUpstream upstream{400};  // room for every stream the tests hold at once
  fs::path dir;
  pid_t pid = -1;
  int port = 0;
};

TEST_F(ProxyBackend, ProxiedRequestShowsOnStatsWithinOnePoll) {
  auto res = client().Post("/proxy/openai/v1/chat/completions", sdk("alpha"), R"({"model":"gpt-test"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The pages poll every 3 s; the row must be visible by then.
  EXPECT_TRUE(wait_until([&] { return stats().value("total_requests", 0) == 1; }, std::chrono::milliseconds(3000)));
  nlohmann::json s = stats();
  EXPECT_NEAR(s.value("total_cost", 0.0), 0.0054, 1e-12);
  EXPECT_EQ(s["providers"]["openai"]["requests"], 1);
  EXPECT_EQ(s["cached_input_tokens"], 400);
  EXPECT_EQ(upstream.seen().at(0).headers.count("X-Tarn-Project"), 0u);
}

TEST_F(ProxyBackend, LimitsSavedThroughSettingsBlockAndObserve) {
  save_limits(nlohmann::json::parse(R"({"providers":{"anthropic":{"rpm":{"enabled":true,"limit":1}}}})"));
  const char* body = R"({"model":"claude-test-1","max_tokens":5})";
  auto one = client().Post("/proxy/anthropic/v1/messages", sdk(), body, "application/json");
  auto two = client().Post("/proxy/anthropic/v1/messages", sdk(), body, "application/json");
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->status, 200);
  EXPECT_EQ(two->status, 429);
  EXPECT_EQ(nlohmann::json::parse(two->body)["error"]["type"], "rate_limit_error");
  EXPECT_EQ(upstream.seen().size(), 1u) << "a blocked request never reaches the provider";
  EXPECT_TRUE(wait_until([&] { return stats().value("blocked_requests", 0) == 1; }, std::chrono::milliseconds(3000)));

  save_limits(nlohmann::json::parse(
      R"({"providers":{"anthropic":{"rpm":{"enabled":true,"limit":1}}},"flight_rules":{"action_mode":"observe","observe_override":true}})"));
  auto three = client().Post("/proxy/anthropic/v1/messages", sdk(), body, "application/json");
  ASSERT_TRUE(three);
  EXPECT_EQ(three->status, 200);
  EXPECT_EQ(stats()["flight_rules"]["total_observed"], 1);
  EXPECT_EQ(upstream.seen().size(), 2u);
}

TEST_F(ProxyBackend, StreamsThroughTheBackendChunkByChunk) {
  std::atomic<bool> got_first{false};
  std::thread caller([&] {
    httplib::Client c = client();
    EXPECT_TRUE(stream_post(c, "/proxy/openai/v1/chat/completions", sdk(), R"({"model":"slow","stream":true})",
                            [&](std::string_view chunk) {
                              if (chunk.find("first") != std::string_view::npos) got_first = true;
                              return true;
                            }));
  });
  EXPECT_TRUE(wait_until([&] { return got_first.load(); }));
  EXPECT_EQ(stats().value("total_requests", 0), 0) << "still streaming";
  upstream.release();
  caller.join();
  EXPECT_TRUE(wait_until([&] { return stats().value("total_requests", 0) == 1; }, std::chrono::milliseconds(3000)));
}

TEST_F(ProxyBackend, SigtermDuringAStreamExitsCleanlyWithoutWaitingForIt) {
  std::atomic<bool> got_first{false};
  std::thread caller([&] {
    httplib::Client c = client();
    c.set_read_timeout(120, 0);  // the stream must be ended by the backend, not by this client
    stream_post(c, "/proxy/openai/v1/chat/completions", sdk(), R"({"model":"slow","stream":true})",
                [&](std::string_view chunk) {
                  if (chunk.find("first") != std::string_view::npos) got_first = true;
                  return true;
                });
  });
  ASSERT_TRUE(wait_until([&] { return got_first.load(); }));
  ::kill(pid, SIGTERM);
  // The upstream holds the stream until release(), so an exit here was not waiting for it.
  int status = 0;
  const bool exited = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::milliseconds(10000));
  if (exited) pid = -1;
  upstream.release();
  caller.join();
  ASSERT_TRUE(exited) << "still running 10 s after SIGTERM with a stream in flight";
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ProxyBackend, EveryAnsweredCallCountsAfterSigkill) {
  constexpr int kCalls = 12;
  for (int i = 0; i < kCalls; ++i) {
    auto res = client().Post("/proxy/openai/v1/chat/completions", sdk(), R"({"model":"gpt-test"})", "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
  }
  // Killed before the writer's batch could be committed.
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
  launch();
  nlohmann::json s = stats();
  EXPECT_EQ(s.value("total_requests", 0), kCalls);
  EXPECT_NEAR(s.value("total_cost", 0.0), kCalls * 0.0054, 1e-9);
  // And the spend history the limits see holds them too.
  save_limits(nlohmann::json::parse(R"({"global":{"budget":{"daily":{"enabled":true,"limit":0.06}}}})"));
  auto refused = client().Post("/proxy/openai/v1/chat/completions", sdk(), R"({"model":"gpt-test"})", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403) << "12 x $0.0054 = $0.0648 already spent";
}

// Everything the backend sends on one connection for `bytes`, until it closes (or 10 s).
std::string exchange(int port, const std::string& bytes, bool* closed) {
  *closed = false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return {};
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      *closed = true;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(ProxyBackend, HeldStreamsAndHugeHeadsNeverStallThePagesAndTheShell) {
  constexpr int kStreams = 150;  // more streams than a shared worker pool of 128 would hold
  std::atomic<int> started{0};
  std::vector<std::thread> callers = hold_streams(kStreams, started);
  EXPECT_TRUE(wait_until([&] { return started.load() == kStreams; }, std::chrono::milliseconds(30000))) << started.load();
  // Every stream is held by the provider now; the shell's and the pages' answers still come.
  for (const char* path : {"/health", "/stats?source=live"}) {
    auto r = client().Get(path, page());
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
  }
  // A head of megabytes is refused, not kept.
  bool closed = false;
  std::string huge = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (int i = 0; i < 40'000; ++i) huge += "X-Filler-" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
  const std::string answer = exchange(port, huge + "\r\n", &closed);
  EXPECT_EQ(answer.rfind("HTTP/1.1 431 ", 0), 0u) << answer.substr(0, 100);
  upstream.release();
  for (auto& t : callers) t.join();
}

// Streams wait on the provider without a thread each: far more of them than any worker pool
// of the server holds all start, and the health check still answers while they are held.
TEST_F(ProxyBackend, ThreeHundredHeldStreamsAllStartWhileTheHealthCheckAnswers) {
  constexpr int kStreams = 300;  // past the 256 proxied requests a worker-per-request server runs at once
  std::atomic<int> started{0};
  std::vector<std::thread> callers = hold_streams(kStreams, started);
  EXPECT_TRUE(wait_until([&] { return started.load() == kStreams; }, std::chrono::milliseconds(30000))) << started.load();
  for (int i = 0; i < 20; ++i) {
    auto r = client().Get("/health");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  upstream.release();
  for (auto& t : callers) t.join();
  EXPECT_TRUE(wait_until([&] { return stats().value("total_requests", 0) == kStreams; })) << "every stream leaves its row";
}

// Every answer, streamed or whole, read by a strict HTTP/1.1 parser on one kept-alive
// connection (a new one where an answer closes it): a head that carries both Content-Length and chunked framing (which Node's
// parser refuses) or a body that does not end where its framing says fails here.
TEST_F(ProxyBackend, EveryAnswerIsFramedAsAStrictParserReadsIt) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  struct Case {
    http::verb method;
    const char* path;
    const char* body;
    bool authenticated;
    unsigned status;
  };
  const Case cases[] = {
      {http::verb::post, "/proxy/openai/v1/chat/completions", R"({"model":"gpt-test","stream":true})", true, 200},
      {http::verb::post, "/proxy/openai/v1/chat/completions", R"({"model":"gpt-test"})", true, 200},
      {http::verb::post, "/proxy/anthropic/v1/messages", R"({"model":"claude-test","stream":true,"max_tokens":8})", true, 200},
      {http::verb::post, "/proxy/openai/v1/chat/completions", R"({"model":"error-429","stream":true})", true, 429},
      {http::verb::get, "/health", "", false, 200},
      {http::verb::head, "/health", "", false, 200},
      {http::verb::get, "/stats?source=live", "", true, 200},
      {http::verb::get, "/stats?source=live", "", false, 401},
      {http::verb::get, "/no-such-route", "", true, 404},
  };
  boost::asio::io_context io;
  const boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  std::optional<beast::tcp_stream> conn;
  beast::flat_buffer buffer;
  for (const Case& c : cases) {
    if (!conn) {
      conn.emplace(io);
      conn->connect(at);
      buffer.clear();
    }
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.path + " " + c.body);
    http::request<http::string_body> req{c.method, c.path, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    const bool proxied = std::string_view(c.path).starts_with("/proxy/");
    if (c.authenticated) {
      for (const auto& [k, v] : proxied ? sdk() : page()) req.set(k, v);
    }
    if (c.method == http::verb::post) {
      req.set(http::field::content_type, "application/json");
      req.body() = c.body;
      req.prepare_payload();
    }
    http::write(*conn, req);
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    if (c.method == http::verb::head) parser.skip(true);
    beast::error_code ec;
    http::read(*conn, buffer, parser, ec);
    ASSERT_FALSE(ec) << ec.message();
    const auto& res = parser.get();
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_FALSE(res.count(http::field::content_length) && res.count(http::field::transfer_encoding))
        << "both framings in one head";
    if (proxied) {
      EXPECT_FALSE(res.body().empty());
    }
    if (!res.keep_alive()) conn.reset();  // an answer that ends its connection
  }
}

TEST_F(ProxyBackend, ProviderErrorsReachTheClientUnchangedStreamedOrNot) {
  for (int status : {401, 429, 500, 529}) {
    for (bool stream : {false, true}) {
      const std::string model = "error-" + std::to_string(status);
      nlohmann::json body{{"model", model}, {"stream", stream}};
      auto res = client().Post("/proxy/openai/v1/chat/completions", sdk(), body.dump(), "application/json");
      ASSERT_TRUE(res) << status;
      EXPECT_EQ(res->status, status) << stream;
      const std::string want = status == 429 ? R"({"error":{"message":"upstream says slow down","type":"rate_limit_error"}})"
                                             : "{\"error\":{\"message\":\"provider says " + model + "\"}}";
      EXPECT_EQ(res->body, want) << status << " stream " << stream;
      EXPECT_FALSE(res->has_header("X-Tarn-Upstream-Answer"));
    }
  }
}

TEST_F(ProxyBackend, ADeeplyNestedBodyIsRefusedAndTheBackendLives) {
  // Unauthenticated, streamed, and rewritten on the way (stream usage is added): every path
  // that reads or edits the body must stay bounded.
  const std::string deep = R"({"model":"gpt-test","stream":true,"x":)" + std::string(100'000, '[') +
                           std::string(100'000, ']') + "}";
  auto res = client().Post("/proxy/openai/v1/chat/completions", sdk(), deep, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(nlohmann::json::parse(res->body)["error"]["type"], "invalid_request_error");
  EXPECT_TRUE(upstream.seen().empty());
  auto health = client().Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

TEST_F(ProxyBackend, ARefusedRequestsBodyIsNeverReadAsTheNextRequest) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string inner = "GET /proxy/openai/v1/models HTTP/1.1\r\n" + host + "\r\n";
  struct Case {
    const char* name;
    std::string head;
  } cases[] = {
      {"foreign origin", "POST /proxy/openai/v1/chat/completions HTTP/1.1\r\n" + host + "Origin: https://evil.example\r\n"},
      {"foreign host", "POST /proxy/openai/v1/chat/completions HTTP/1.1\r\nHost: evil.example\r\n"},
      {"no token", "POST /settings HTTP/1.1\r\n" + host},
      {"cross-site fetch", "POST /proxy/openai/v1/chat/completions HTTP/1.1\r\n" + host + "Sec-Fetch-Site: cross-site\r\n"},
  };
  for (const Case& c : cases) {
    bool closed = false;
    const std::string answer =
        exchange(port, c.head + "Content-Length: " + std::to_string(inner.size()) + "\r\n\r\n" + inner, &closed);
    EXPECT_EQ(count_of(answer, "HTTP/1.1 "), 1u) << c.name << "\n" << answer;
    EXPECT_TRUE(closed) << c.name;
  }
  // A body larger than the proxy takes is refused from its head; nothing is forwarded.
  bool closed = false;
  const std::string answer = exchange(
      port, "POST /proxy/openai/v1/chat/completions HTTP/1.1\r\n" + host + "Content-Length: 70000000\r\n\r\n{", &closed);
  EXPECT_EQ(answer.rfind("HTTP/1.1 413 ", 0), 0u) << answer;
  EXPECT_TRUE(closed);
  EXPECT_TRUE(upstream.seen().empty()) << upstream.seen().size() << " requests reached the provider";
}

TEST_F(ProxyBackend, BrowsersOnOtherSitesAndNavigationsCannotUseTheProxy) {
  struct Case {
    httplib::Headers extra;
    int status;
  } cases[] = {
      {{{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Dest", "image"}}, 403},
      {{{"Sec-Fetch-Site", "same-site"}}, 403},
      {{{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-User", "?1"}}, 403},
      {{}, 200},  // an SDK sends none of them
  };
  std::size_t reached = 0;
  for (const Case& c : cases) {
    httplib::Headers h = sdk();
    h.insert(c.extra.begin(), c.extra.end());
    auto res = client().Get("/proxy/openai/v1/models", h);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    if (c.status == 200) ++reached;
  }
  EXPECT_EQ(upstream.seen().size(), reached);
  httplib::Headers ranges = sdk();
  std::string list = "bytes=0-";
  for (int i = 0; i < 200; ++i) list += ",0-";
  ranges.emplace("Range", list);
  auto res = client().Get("/proxy/openai/v1/models", ranges);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 416);
}

// Many agents starting together connect in one burst; every connection must be answered.
TEST_F(ProxyBackend, HundredSimultaneousConnectionsAllGetAnswers) {
  constexpr int kConnections = 100;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Non-blocking connects, all sent before the server can accept any of them.
  std::vector<pollfd> fds;
  for (int i = 0; i < kConnections; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << std::strerror(errno);
    fds.push_back(pollfd{fd, POLLOUT, 0});
  }
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  std::vector<std::string> answers(kConnections);
  int open = kConnections;
  auto drop = [&](pollfd& p) {
    ::close(p.fd);
    p.fd = -1;
    --open;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_GE(::poll(fds.data(), fds.size(), 100), 0);
    for (std::size_t i = 0; i < fds.size(); ++i) {
      pollfd& p = fds[i];
      if (p.fd < 0 || p.revents == 0) continue;
      if (p.events == POLLOUT) {
        // A short write of these few bytes to a fresh connection does not happen; a failed one ends it.
        if (::send(p.fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()))
          p.events = POLLIN;
        else
          drop(p);
        continue;
      }
      char buf[4096];
      ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
      if (n > 0) {
        answers[i].append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EAGAIN) {
        drop(p);
      }
    }
  }
  for (pollfd& p : fds)
    if (p.fd >= 0) ::close(p.fd);
  int answered = 0;
  for (const std::string& a : answers) answered += a.rfind("HTTP/1.1 200", 0) == 0 ? 1 : 0;
  EXPECT_EQ(answered, kConnections) << open << " connections still waiting after 30 s";
}

TEST_F(ProxyBackend, NoCredentialInLogsDatabaseOrAnswers) {
  std::vector<std::string> answers;
  save_limits(nlohmann::json::parse(R"({"global":{"rpm":{"enabled":true,"limit":2}}})"));
  for (const char* model : {"gpt-test", "error-429", "gpt-test"}) {
    auto r = client().Post("/proxy/openai/v1/chat/completions", sdk("p1"), std::string(R"({"model":")") + model + "\"}",
                           "application/json");
    ASSERT_TRUE(r);
    answers.push_back(r->body);
  }
  EXPECT_EQ(answers.size(), 3u);
  for (const auto& a : answers) EXPECT_EQ(a.find(kSecret), std::string::npos) << a;
  auto recent = client().Get("/terminal/recent", page());
  ASSERT_TRUE(recent);
  EXPECT_EQ(recent->body.find(kSecret), std::string::npos);
  stop_backend();  // flushes the database and closes the logs
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_EQ(slurp(entry.path()).find(kSecret), std::string::npos) << entry.path();
  }
  EXPECT_TRUE(fs::exists(dir / "tarn.db"));
}

}  // namespace
}  // namespace tarn::proxy
