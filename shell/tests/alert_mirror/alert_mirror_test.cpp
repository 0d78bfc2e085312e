#include "alert_mirror/alert_mirror.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "fake_backend.hpp"
#include "platform/fake/fake_platform.hpp"

namespace tarn::alert_mirror {
namespace {

TEST(AlertEvents, ReadsTheBackendsAnswer) {
  auto b = parse_alert_batch(R"({"events":[{"id":3,"ts":10,"kind":"request_blocked","source":"proxy_refusal",
                                             "key":"blocked:Global:cycle:0.01","level":"limit","title":"Tarn: request blocked","body":"x","spend":0.5,"threshold":1},
                                            {"id":4,"kind":"budget_warning"},"junk"],"latest":4})");
  ASSERT_TRUE(b) << b.error();
  ASSERT_EQ(b->events.size(), 1u);  // an event without a title is not shown
  EXPECT_EQ(b->events[0].id, 3);
  EXPECT_EQ(b->events[0].body, "x");
  EXPECT_EQ(b->events[0].key, "blocked:Global:cycle:0.01");
  EXPECT_EQ(b->events[0].source, "proxy_refusal");
  EXPECT_EQ(b->events[0].figures, (json::Value{{"spend", 0.5}, {"threshold", 1}}));
  EXPECT_EQ(b->latest, 4);
  for (const char* bad : {"", "[]", "{\"events\":5}", "not json"}) EXPECT_FALSE(parse_alert_batch(bad)) << bad;
}

TEST(AlertMirror, FollowsTheBackendAndPostsOnTheUiThread) {
  httplib::Server backend;
  std::atomic<int> requests{0};
  std::atomic<bool> token_ok{true};
  backend.Get("/alerts/native", [&](const httplib::Request& req, httplib::Response& res) {
    ++requests;
    if (req.get_header_value("X-Tarn-Local-Token") != std::string(64, 'a')) token_ok = false;
    const std::string after = req.get_param_value("after");
    if (after == "0")
      res.set_content(R"({"events":[{"id":1,"ts":1,"kind":"budget_warning","key":"w","title":"Tarn: spend warning","body":"  crossed  "},
                                   {"id":2,"ts":1,"kind":"budget_limit","key":"l","title":"Tarn: limit reached","body":"blocked"}],"latest":2})",
                      "application/json");
    else
      res.set_content(R"({"events":[],"latest":2})", "application/json");
  });
  const int port = backend.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { backend.listen_after_bind(); });

  platform::fake::FakePlatform p;
  platform::WindowSpec main;
  main.label = "main";
  main.visible = false;  // hidden to the tray
  ASSERT_TRUE(p.create_window(main));
  std::vector<std::string> diagnostics;
  {
    AlertMirror mirror({&p, [port]() -> Result<std::string> { return "http://127.0.0.1:" + std::to_string(port); },
                        [] { return std::string(64, 'a'); }, [&](const std::string& d) { diagnostics.push_back(d); },
                        [] { return std::int64_t{101}; }, std::chrono::milliseconds(20)});
    mirror.start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (p.notifications().size() < 2 && std::chrono::steady_clock::now() < deadline) {
      p.wait_for_job(std::chrono::milliseconds(100));
      p.run_posted_jobs();
    }
    while (requests < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  p.run_posted_jobs();
  backend.stop();
  serving.join();
  ASSERT_EQ(p.notifications().size(), 2u);  // each event once, however often it polled
  EXPECT_EQ(p.notifications()[0].title, "Tarn: spend warning");
  EXPECT_EQ(p.notifications()[0].body, "crossed");
  EXPECT_EQ(p.notifications()[1].title, "Tarn: limit reached");
  EXPECT_TRUE(token_ok);
  ASSERT_FALSE(diagnostics.empty());
  EXPECT_EQ(diagnostics[0], "Native alert posted (budget_warning, 100 ms after it was raised): Tarn: spend warning");
}

// The backend has decided: the desktop shows every event once whether the dashboard is on
// screen or not (the page no longer posts one of its own), and tells the pages what it posted.
TEST(AlertMirror, EveryEventIsPostedWhicheverWindowsAreOnScreen) {
  for (const bool on_screen : {true, false}) {
    platform::fake::FakePlatform p;
    platform::WindowSpec main;
    main.label = "main";
    main.visible = on_screen;
    ASSERT_TRUE(p.create_window(main));
    AlertMirror::show(p, AlertEvent{1, 0, "budget_warning", "budget_state", "budget:warning:Global:cycle:8", "warning",
                                    "Tarn: spend warning", "crossed"},
                      0, {});
    ASSERT_EQ(p.notifications().size(), 1u) << on_screen;
    ASSERT_EQ(p.events().size(), 1u);
    EXPECT_EQ(p.events()[0].target, "*");
    EXPECT_EQ(p.events()[0].name, "tarn://native-alert-posted");
    EXPECT_EQ(p.events()[0].payload["key"], "budget:warning:Global:cycle:8");
    EXPECT_EQ(p.events()[0].payload["status"], "posted_local");
    EXPECT_EQ(p.events()[0].payload["mainWindowVisible"], on_screen);
  }
}

// The backend may frame its answer in chunks and keep the connection open after it.
TEST(AlertMirror, ReadsAChunkedAnswerWithTheLocalToken) {
  const std::string body = R"({"events":[],"latest":7})";
  testing::FakeBackend backend({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" + body.substr(0, 16) +
                                    "\r\n8\r\n" + body.substr(16) + "\r\n0\r\n\r\n",
                                true, false});
  auto got = loopback_get(backend.port(), "/alerts/native?after=3", "tok", std::chrono::milliseconds(2000));
  ASSERT_TRUE(got) << got.error();
  auto batch = parse_alert_batch(*got);
  ASSERT_TRUE(batch) << batch.error();
  EXPECT_EQ(batch->latest, 7);
  ASSERT_EQ(backend.requests().size(), 1u);
  EXPECT_TRUE(backend.requests()[0].starts_with("GET /alerts/native?after=3 HTTP/1.1\r\n"));
  EXPECT_NE(backend.requests()[0].find("\r\nX-Tarn-Local-Token: tok\r\n"), std::string::npos);
}

}  // namespace
}  // namespace tarn::alert_mirror
