// The process contract: arguments, environment, /health, stop on SIGTERM and when the owner
// is gone, a clear failure when the port is taken, and the request guards.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend_process.hpp"

namespace tarn::backend::testing {
namespace {

using nlohmann::json;

// The owner pid travels as decimal text in TARN_OWNER_PID. Most tests pass their own pid, which
// stays alive for the whole test, so the backend is not stopped by its owner check; the stop test
// passes a child it can kill instead.
LaunchOptions desktop(std::int64_t owner) {
  LaunchOptions o;
  o.env = {{"TARN_DESKTOP_MODE", "1"}, {"TARN_LOCAL_TOKEN", kToken}, {"TARN_OWNER_PID", std::to_string(owner)}};
  return o;
}

// Everything after the first blank line counts as the body; the 4 skips the two CRLF pairs, so
// "HTTP/1.1 200 OK\r\n\r\n{}" gives "{}". An answer cut off inside its head gives an empty string.
std::string body_of(const std::string& response) {
  const auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : response.substr(at + 4);
}

TEST(Contract, HealthAnswersTheShellsExactRequestAndCloses) {
  TempDir dir;
  auto b = BackendProcess::start(dir.db(), desktop(::getpid()));
  ASSERT_TRUE(b);
  bool closed = false;
  // The request is written out by hand because the bytes and the close are what is under test. The
  // call also returns at the 5 s limit, so only `closed` tells a finished answer from one that ran
  // out of time.
  const std::string response = raw_exchange(
      b->port(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(b->port()) + "\r\nConnection: close\r\n\r\n",
      std::chrono::seconds(5), &closed);
  EXPECT_TRUE(closed) << "the shell reads until the peer closes";
  // rfind with start position 0 can match only at the very beginning, so a result of 0 means
  // "starts with". The same idiom checks status lines throughout these tests.
  EXPECT_EQ(response.rfind("HTTP/1.1 200 ", 0), 0u) << response;
  // body_of hands over the bytes as they came, so chunk framing would end up inside the JSON text.
  // The answer has to carry a plain Content-Length instead.
  EXPECT_EQ(response.find("Transfer-Encoding"), std::string::npos);
  EXPECT_NE(response.find("Content-Length:"), std::string::npos);
  const json health = json::parse(body_of(response));
  EXPECT_EQ(health["status"], "ok");
  // The type needs its own check because nlohmann's comparison treats 5 and 5.0 as equal, so the
  // next line alone would accept a floating-point pid.
  EXPECT_TRUE(health["instance"]["owner_pid"].is_number_integer());
  EXPECT_EQ(health["instance"]["owner_pid"], ::getpid());
}

TEST(Contract, ValidationRequestIsApprovedWithAStatusLineAndClose) {
  TempDir dir;
  auto b = BackendProcess::start(dir.db(), desktop(::getpid()));
  ASSERT_TRUE(b);
  // Only the body and the token vary between calls. Content-Length is worked out from the body, so
  // a refusal never comes from a length that does not match, and each call also expects the close
  // within 3 s.
  auto request = [&](const std::string& body, const std::string& token) {
    std::string head = "POST /limits/validate-provider-state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(b->port()) +
                       "\r\nX-Tarn-Mode: live\r\nX-Tarn-Local-Token: " + token +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n";
    bool closed = false;
    std::string r = raw_exchange(b->port(), head + body, std::chrono::seconds(3), &closed);
    EXPECT_TRUE(closed);
    return r;
  };
  // A warning at 40 lies under the limit of 50 and is approved. The prefix includes the reason
  // phrase and the line end, so the whole status line is fixed, not just its number.
  EXPECT_EQ(request(R"({"before":null,"next":{"limits":{"openai":{"limit":50,"warning":40}}}})", kToken).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  // The same document with the warning raised to 60 passes the limit of 50, so the state is
  // refused with 422 and the reason is in the body.
  const std::string refused = request(R"({"before":null,"next":{"limits":{"openai":{"limit":50,"warning":60}}}})", kToken);
  EXPECT_EQ(refused.rfind("HTTP/1.1 422 ", 0), 0u) << refused;
  EXPECT_NE(body_of(refused).find("warning exceeds its limit"), std::string::npos);
  EXPECT_EQ(request(R"({"before":null,"next":null})", "wrong").rfind("HTTP/1.1 401 ", 0), 0u);
  // Well-formed JSON that has no "next" key is a failed validation, 422, not the 400 given for a
  // missing mode header.
  EXPECT_EQ(request(R"({"before":null})", kToken).rfind("HTTP/1.1 422 ", 0), 0u);
  // The mode header is part of the request the shell sends; without it nothing is approved.
  const std::string no_mode = raw_exchange(
      b->port(),
      "POST /limits/validate-provider-state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(b->port()) +
          "\r\nX-Tarn-Local-Token: " + kToken + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}",
      std::chrono::seconds(3));
  // The token is right and the two announced bytes match "{}", which leaves the absent X-Tarn-Mode
  // as the cause of the 400.
  EXPECT_EQ(no_mode.rfind("HTTP/1.1 400 ", 0), 0u) << no_mode;
}

TEST(Contract, StopsOnSigtermAndWhenTheOwnerIsGone) {
  TempDir dir;
  auto b = BackendProcess::start(dir.db(), desktop(::getpid()));
  ASSERT_TRUE(b);
  b->signal(SIGTERM);
  // Status 0 means the backend caught the signal and left by itself, since wait_exit reports -1
  // for a death by signal. A timeout gives an empty optional, which does not equal 0 either.
  EXPECT_EQ(b->wait_exit(std::chrono::seconds(20)), 0) << b->output();

  // This process may have reader threads running, so the forked child keeps to async-signal-safe
  // calls. It leaves by _exit and runs none of the parent's destructors or gtest code.
  const pid_t owner = ::fork();
  if (owner == 0) {
    ::pause();
    ::_exit(0);
  }
  auto orphan = BackendProcess::start(dir.db(), desktop(owner));
  ASSERT_TRUE(orphan);
  EXPECT_FALSE(orphan->wait_exit(std::chrono::milliseconds(700)));  // still serving its owner
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  // The waitpid just before matters: a killed child that has not been reaped stays a zombie and
  // its pid still exists. Only after the reaping is the owner really gone.
  EXPECT_EQ(orphan->wait_exit(std::chrono::seconds(20)), 0) << orphan->output();
  EXPECT_NE(orphan->output().find("owner process has exited"), std::string::npos);
}

// A stop can come at any moment of start-up, also between the listening line and the
// server's loop; each start here is stopped a little later than the last.
TEST(Contract, SigtermAtAnyMomentOfStartUpEndsItPromptly) {
  TempDir dir;
  // Even rounds signal as soon as the listening line shows; odd rounds signal i milliseconds after
  // the spawn, so at 1, 3, 5 and up to 15 ms. All rounds share one database, so each start also
  // has to cope with what an interrupted one left behind.
  for (int i = 0; i < 16; ++i) {
    // spawn returns at once. start would wait for the listening line and skip the early moments
    // this test is after.
    auto b = BackendProcess::spawn(dir.db(), with_token());
    ASSERT_TRUE(b);
    if (i % 2 == 0) {
      // Right after the listening line.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
      // Yielding instead of sleeping keeps the gap between the line and the signal as short as
      // possible. After 15 s without the line the signal is sent anyway, so the loop cannot hang.
      while (b->output().find("listening on") == std::string::npos && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(i));
    }
    b->signal(SIGTERM);
    const auto code = b->wait_exit(std::chrono::seconds(10));
    // This has to be an ASSERT, because the lines below dereference the optional.
    ASSERT_TRUE(code.has_value()) << "still running 10 s after SIGTERM (start " << i << ")\n" << b->output();
    // Before the signal mask is set, SIGTERM's default action ends the process: also prompt.
    EXPECT_TRUE(*code == 0 || *code == -1) << *code << "\n" << b->output();
  }
}

// One answer read off a kept-alive connection: the head up to the blank line plus its body.
std::string read_answer(int fd) {
  std::string in;
  char buf[4096];
  while (true) {
    // The search runs over the whole buffer after each read, since the head and the body can
    // arrive split at any byte.
    const std::size_t head_end = in.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const std::size_t at = in.find("Content-Length: ");
      // 16 is the length of "Content-Length: ", and strtoul stops at the CR after the digits.
      // Without the header the length is 0 and the answer ends at the blank line.
      const std::size_t length = at == std::string::npos ? 0 : std::strtoul(in.c_str() + at + 16, nullptr, 10);
      // With the blank line at 100 and a length of 20, the answer is complete at 124 bytes.
      // Waiting for end of file would not work here, because the connection stays open between
      // calls.
      if (in.size() >= head_end + 4 + length) return in;
    }
    pollfd p{fd, POLLIN, 0};
    // The 10 s limit applies to each wait, not to the whole answer. On a timeout, an error or a
    // close the caller gets what has arrived so far, and its status check fails if that is
    // nothing.
    if (::poll(&p, 1, 10'000) <= 0) return in;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return in;
    in.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(Contract, ConnectionsStayAliveAcrossCallsAndDoNotHoldUpAStop) {
  TempDir dir;
  auto b = BackendProcess::start(dir.db(), with_token());
  ASSERT_TRUE(b);
  // One raw socket serves all 30 calls. A client that reconnects by itself would hide a server
  // that closes after an answer; here that shows as a failed write or an empty answer.
  const int fd = connect_loopback(b->port());
  ASSERT_GE(fd, 0);
  // There is no Connection header, because HTTP/1.1 keeps the connection open by default.
  const std::string request = "GET /settings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(b->port()) +
                              "\r\nX-Tarn-Local-Token: " + kToken + "\r\n\r\n";
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    const std::string answer = read_answer(fd);
    ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << "call " << i << ": " << answer;
    if (i == 0) {
      EXPECT_NE(answer.find("Keep-Alive: timeout=5"), std::string::npos) << answer;
    }
    // The pause of 1.5 s stays well under the 5 s the server announces, so the connection must
    // still be usable for call 11.
    if (i == 10) std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a pause between agent calls
  }
  // The connection is idle now; the stop must not wait out its keep-alive timeout.
  const auto t0 = std::chrono::steady_clock::now();
  b->signal(SIGTERM);
  EXPECT_EQ(b->wait_exit(std::chrono::seconds(20)), 0) << b->output();
  // 4.5 s is just below the announced 5 s, so a stop that waited out the idle connection would be
  // caught. The socket is closed only after this check, so the client hanging up cannot be what
  // let the backend exit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4500));
  ::close(fd);
}

TEST(Contract, RefusesBadStartsClearly) {
  TempDir dir;
  auto first = BackendProcess::start(dir.db(), desktop(::getpid()));
  ASSERT_TRUE(first);
  LaunchOptions taken = desktop(::getpid());
  taken.port = first->port();
  // The second backend gets a database of its own, so the port held by `first` is the only thing
  // the two compete for. `first` must stay alive until the second has ended.
  auto second = BackendProcess::spawn((dir.path() / "other.db").string(), taken);
  EXPECT_EQ(second->wait_exit(std::chrono::seconds(20)), 3);
  EXPECT_NE(second->output().find("cannot listen on 127.0.0.1:" + std::to_string(first->port())), std::string::npos);

  // Each row spoils one thing: no --db-path, a host that is not loopback, a port above 65535, and
  // an extra argument. The exit status tells the kinds of failure apart: 2 for arguments, 3 for a
  // taken port and 1 for the database.
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--bind-host", "127.0.0.1", "--bind-port", "1"}, "usage: tarn-backend"},
      {{"--bind-host", "0.0.0.0", "--bind-port", "0", "--db-path", dir.db()}, "must be a loopback address"},
      {{"--bind-host", "127.0.0.1", "--bind-port", "70000", "--db-path", dir.db()}, "--bind-port must be a port number"},
      {{"--bind-host", "127.0.0.1", "--bind-port", "0", "--db-path", dir.db(), "--verbose", "1"}, "unknown argument"},
  };
  // A database that cannot be opened fails after the bind, with the reason.
  auto no_db = BackendProcess::spawn((dir.path() / "missing" / "tarn.db").string(), desktop(::getpid()));
  EXPECT_EQ(no_db->wait_exit(std::chrono::seconds(20)), 1);
  EXPECT_NE(no_db->output().find("cannot open database"), std::string::npos) << no_db->output();

  for (const auto& c : cases) {
    // The environment is a valid one, so only the replaced arguments can cause the failure.
    LaunchOptions o = desktop(::getpid());
    o.args = c.args;
    auto p = BackendProcess::spawn(dir.db(), o);
    EXPECT_EQ(p->wait_exit(std::chrono::seconds(20)), 2);
    EXPECT_NE(p->output().find(c.says), std::string::npos) << p->output();
  }
}

TEST(Contract, StandaloneModeGeneratesAndPrintsAToken) {
  TempDir dir;
  auto b = BackendProcess::start(dir.db(), LaunchOptions{});
  ASSERT_TRUE(b);
  const std::string out = b->output();
  const auto at = out.find("standalone local token: ");
  ASSERT_NE(at, std::string::npos) << out;
  // 24 is the length of "standalone local token: " and the token is the 64 characters after it.
  // The output is read once, after the listening line, so the token has to be printed by then.
  const std::string token = out.substr(at + 24, 64);
  // This client adds no token of its own. The first call shows that one is required, the second
  // that the printed one is accepted.
  auto c = b->client(false);
  EXPECT_EQ(c.Get("/settings")->status, 401);
  EXPECT_EQ(c.Get("/settings", httplib::Headers{{"X-Tarn-Local-Token", token}})->status, 200);
}

TEST(Guards, EveryRequestIsCheckedBeforeItRuns) {
  TempDir dir;
  LaunchOptions o;
  o.env = {{"TARN_LOCAL_TOKEN", kToken}, {"TARN_DEV_ORIGINS", "http://127.0.0.1:5173"}};
  auto b = BackendProcess::start(dir.db(), o);
  ASSERT_TRUE(b);
  const std::string host = "127.0.0.1:" + std::to_string(b->port());
  // The rows also fix the order of the checks. An unknown path without a token gives 401, not 404,
  // so the token comes before routing; /health needs no token but is still refused for a Host that
  // is not loopback.
  struct Case {
    const char* what;
    std::string method, path;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"no token", "GET", "/settings", {{"Host", host}}, 401},
      {"wrong token", "GET", "/settings", {{"Host", host}, {"X-Tarn-Local-Token", std::string(64, 'd')}}, 401},
      {"token in the query outside event streams", "GET", "/settings?tarn_token=" + kToken, {{"Host", host}}, 401},
      {"health needs no token", "GET", "/health", {{"Host", host}}, 200},
      {"good token", "GET", "/settings", {{"Host", host}, {"X-Tarn-Local-Token", kToken}}, 200},
      {"localhost host", "GET", "/settings", {{"Host", "localhost:" + std::to_string(b->port())}, {"X-Tarn-Local-Token", kToken}}, 200},
      {"rebinding host", "GET", "/health", {{"Host", "attacker.example:" + std::to_string(b->port())}}, 403},
      {"foreign origin with a good token", "POST", "/settings", {{"Host", host}, {"X-Tarn-Local-Token", kToken}, {"Origin", "https://evil.example"}}, 403},
      {"foreign origin on the proxy", "POST", "/proxy/openai/v1/chat/completions", {{"Host", host}, {"Origin", "https://evil.example"}}, 403},
      {"app origin", "GET", "/settings", {{"Host", host}, {"X-Tarn-Local-Token", kToken}, {"Origin", "tarn://localhost"}}, 200},
      {"dev origin", "GET", "/settings", {{"Host", host}, {"X-Tarn-Local-Token", kToken}, {"Origin", "http://127.0.0.1:5173"}}, 200},
      {"unknown mode", "GET", "/settings", {{"Host", host}, {"X-Tarn-Local-Token", kToken}, {"X-Tarn-Mode", "prod"}}, 400},
      {"unknown path with a token", "GET", "/nope", {{"Host", host}, {"X-Tarn-Local-Token", kToken}}, 404},
      {"unknown path without one", "GET", "/nope", {{"Host", host}}, 401},
  };
  // No token is preset, so each request carries only what its row lists.
  auto c = b->client(false);
  for (const auto& k : cases) {
    auto r = k.method == "GET" ? c.Get(k.path, k.headers) : c.Post(k.path, k.headers, "{}", "application/json");
    ASSERT_TRUE(r) << k.what;
    EXPECT_EQ(r->status, k.status) << k.what << ": " << r->body;
    EXPECT_TRUE(r->has_header("X-Tarn-Mode")) << k.what;
    if (k.status != 200) {
      // With exceptions off, text that is not JSON becomes a discarded value. is_object must then
      // be tested first, because looking up "detail" in such a value throws.
      const json body = json::parse(r->body, nullptr, false);
      EXPECT_TRUE(body.is_object() && body["detail"].is_string()) << k.what << ": " << r->body;
    }
  }
  // CORS: preflights are answered for the app origin only, with what the pages send.
  auto pre = c.Options("/settings", httplib::Headers{{"Host", host}, {"Origin", "tarn://localhost"},
                                                      {"Access-Control-Request-Method", "POST"}});
  ASSERT_TRUE(pre);
  // Browsers do not put a page's custom headers on a preflight, so this request carries no token
  // and must be answered without one.
  EXPECT_EQ(pre->status, 204);
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), "tarn://localhost");
  for (const char* h : {"X-Tarn-Mode", "X-Tarn-Local-Token", "X-Tarn-Client-Build", "Content-Type", "Cache-Control", "Pragma"}) {
    EXPECT_NE(pre->get_header_value("Access-Control-Allow-Headers").find(h), std::string::npos) << h;
  }
  EXPECT_NE(pre->get_header_value("Access-Control-Allow-Methods").find("PATCH"), std::string::npos);
  // A loopback origin is not enough by itself: port 9999 is neither the app's origin nor the one
  // listed in TARN_DEV_ORIGINS.
  auto foreign = c.Options("/settings", httplib::Headers{{"Host", host}, {"Origin", "http://localhost:9999"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  EXPECT_FALSE(foreign->has_header("Access-Control-Allow-Origin"));
  // Mode is echoed; bodies are limited and must be JSON objects.
  auto tok = b->client();
  EXPECT_EQ(tok.Get("/settings", httplib::Headers{{"X-Tarn-Mode", "sandbox"}})->get_header_value("X-Tarn-Mode"), "sandbox");
  // Refused from the announced length, before the body is read.
  const std::string big = raw_exchange(b->port(),
                                       "POST /settings HTTP/1.1\r\nHost: " + host + "\r\nX-Tarn-Local-Token: " + kToken +
                                           "\r\nContent-Type: application/json\r\nContent-Length: 2097152\r\n\r\n",
                                       std::chrono::seconds(5));
  // The head announces 2 MiB (2 × 1024 × 1024) and no body byte follows, so the 413 can rest on
  // the header alone.
  EXPECT_EQ(big.rfind("HTTP/1.1 413 ", 0), 0u) << big;
  // These are an object cut short, valid JSON that is an array, an empty body and a key without a
  // value. All must give 400 with a "detail".
  for (const char* bad : {"{", "[1,2]", "", "{\"budget_limit\": }"}) {
    auto r = tok.Post("/settings", bad, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << bad;
    EXPECT_TRUE(json::parse(r->body, nullptr, false).contains("detail")) << bad;
  }
}

}  // namespace
}  // namespace tarn::backend::testing
