// The monitored-page model and the insertion registry through their routes, with a test client
// that plays the browser extension and a clock the test moves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include "codec/digest.hpp"
#include "monitor/monitor_routes.hpp"
#include "monitor/monitor_service.hpp"

namespace tarn::backend {
namespace {

using nlohmann::json;

struct Answer {
  int status = 0;
  json body;
};

class MonitorFixture : public ::testing::Test {
 public:
  MonitorFixture()
      : service_(monitor::MonitorDeps{[this] { return now_.load(); }, [this](Mode) { return recording_; },
                                      {[this] { return stored_; }, [this](const std::string& v) { stored_ = v; }},
                                      &stopping_, std::chrono::seconds(30)}) {
    add_monitor_routes(routes_, service_);
    secret_ = service_.new_pairing_secret();
  }

  Answer call(const std::string& method, const std::string& path, const json& body = nullptr,
              Mode mode = Mode::live, std::optional<std::string> pairing = std::nullopt) {
    Request req;
    req.method = method;
    req.path = path;
    req.mode = mode;
    if (!body.is_null()) req.body = body.dump();
    req.headers.emplace("x-tarn-pairing", pairing.value_or(secret_));
    Response res;
    const auto* e = routes_.match(method, path, req.captures);
    if (!e) return {404, nullptr};
    e->handler(req, res);
    return {res.status, json::parse(res.body, nullptr, false)};
  }

  // What the extension does for a chat tab.
  Answer report(const std::string& id, bool focused, json extra = json::object(), Mode mode = Mode::live) {
    json b{{"page_id", id}, {"provider", "chatgpt"}, {"url", "https://chat.example/c/" + id},
           {"title", "Thread " + id}, {"focused", focused}, {"visible", focused}};
    b.update(extra);
    return call("POST", "/extension/pages", b, mode);
  }
  json status(Mode mode = Mode::live) {
    json s = json::object();
    service_.add_status(mode, s);
    return s;
  }
  json page(Mode mode = Mode::live) { return status(mode)["context_gauge"]["monitored_page"]; }
  Answer ask(const std::string& nonce, const std::string& page_id, const std::string& text = "write a handoff") {
    return call("POST", "/ghost/ask-handoff", {{"nonce", nonce}, {"target", "active"}, {"page_id", page_id}, {"text", text}});
  }
  std::string poll_state(const std::string& nonce) {
    auto a = call("GET", "/ghost/ask-handoff/" + nonce);
    return a.status == 200 ? a.body["state"].get<std::string>() : "HTTP " + std::to_string(a.status);
  }

  std::atomic<std::int64_t> now_{1'800'000'000'000};
  std::atomic<bool> stopping_{false};
  bool recording_ = true;
  std::optional<std::string> stored_;
  RouteTable routes_;
  monitor::MonitorService service_;
  std::string secret_;
};

const std::string kNonce = "0123456789abcdef0123456789abcdef";

TEST_F(MonitorFixture, NothingIsReportedBeforeTheExtensionSpeaks) {
  EXPECT_EQ(status(), json::object());
  report("a", true);
  EXPECT_TRUE(status().contains("context_gauge"));
  EXPECT_EQ(status(Mode::sandbox), json::object()) << "each mode has its own pages";
}

TEST_F(MonitorFixture, SelectionStatesFollowFocusFreshnessAndPins) {
  struct Step {
    const char* what;
    std::function<void(MonitorFixture&)> act;
    const char* state;
    const char* selected;
    bool stale;
  };
  const Step steps[] = {
      {"one focused page", [](MonitorFixture& f) { f.report("a", true); }, "SELECTED", "a", false},
      {"a second page in the background", [](MonitorFixture& f) { f.report("b", false); }, "SELECTED", "a", false},
      {"the focus moves to b", [](MonitorFixture& f) { f.report("b", true); }, "SELECTED", "b", false},
      {"b loses focus: two visible background pages are close",
       [](MonitorFixture& f) {
         f.now_ += 1000;
         f.call("POST", "/extension/heartbeat", {{"page_id", "b"}, {"focused", false}, {"visible", true}});
       },
       "AMBIGUOUS", "b", false},
      {"91 s of silence", [](MonitorFixture& f) { f.now_ += 91'000; }, "STALE", "b", true},
      {"a reports again", [](MonitorFixture& f) { f.report("a", false); }, "SELECTED", "a", false},
      {"pin a", [](MonitorFixture& f) { f.call("POST", "/page/pin", {{"action", "pin_current"}, {"page_id", "a"}}); },
       "SELECTED", "a", false},
      {"b takes the focus, the pin holds", [](MonitorFixture& f) { f.report("b", true); }, "SELECTED", "a", false},
      {"a goes silent while b reports",
       [](MonitorFixture& f) {
         f.now_ += 91'000;
         f.report("b", true);
       },
       "PINNED_STALE", "a", true},
      {"unpin", [](MonitorFixture& f) { f.call("POST", "/page/pin", {{"action", "unpin"}}); }, "SELECTED", "b", false},
  };
  for (const Step& s : steps) {
    s.act(*this);
    const json p = page();
    EXPECT_EQ(p["state"], s.state) << s.what;
    EXPECT_EQ(p["selected_page_id"], s.selected) << s.what;
    EXPECT_EQ(p["stale"], s.stale) << s.what;
    EXPECT_EQ(p["mode"], "live") << s.what;
  }
}

TEST_F(MonitorFixture, FreshnessBoundaryIsNinetySeconds) {
  report("a", true);
  now_ += 90'000;
  EXPECT_EQ(page()["state"], "SELECTED");
  now_ += 1;
  EXPECT_EQ(page()["state"], "STALE");
  EXPECT_EQ(status()["frontier"]["runtime_diagnostics"]["heartbeat_freshness"], "stale");
}

TEST_F(MonitorFixture, PinRefusesPagesThatAreNotCurrent) {
  report("a", true);
  EXPECT_EQ(call("POST", "/page/pin", {{"action", "pin_current"}, {"page_id", "zz"}}).status, 409);
  now_ += 100'000;
  const Answer stale = call("POST", "/page/pin", {{"action", "pin_current"}, {"page_id", "a"}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body["detail"], "no_eligible_page");
  EXPECT_EQ(page()["pinned"], false);
  EXPECT_EQ(call("POST", "/page/pin", {{"action", "toggle"}, {"page_id", "a"}}).status, 400);
  report("a", true);
  const Answer ok = call("POST", "/page/pin", {{"action", "pin_current"}, {"page_id", "a"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body["context_gauge"]["monitored_page"]["pin_state"], "pinned");
}

TEST_F(MonitorFixture, ContextEvidenceBecomesPressureOnlyWithWhatThePageShowed) {
  report("a", true, {{"context", {{"estimated_tokens", 30000}, {"turn_count", 12}, {"source", "visible_transcript"}}}});
  json p = status()["frontier"]["context_pressure"];
  EXPECT_EQ(p["has_signal"], true);
  EXPECT_EQ(p["estimated_tokens"], 30000);
  EXPECT_TRUE(p["observed_fill_ratio"].is_null()) << "no ceiling known: no ratio is made up";
  EXPECT_TRUE(p["band"].is_null());
  EXPECT_TRUE(page().contains("lower_bound_usage_note"));

  report("a", true, {{"context", {{"estimated_tokens", 90000}, {"context_limit", 100000}}}});
  p = status()["frontier"]["context_pressure"];
  EXPECT_DOUBLE_EQ(p["observed_fill_ratio"].get<double>(), 0.9);
  EXPECT_EQ(p["band"], "HANDOFF");
  EXPECT_EQ(p["page_id"], "a");

  report("a", true, {{"context", {{"band", "CONSIDER"}, {"limit_notice", "This chat is getting long"}}}});
  EXPECT_EQ(status()["frontier"]["context_pressure"]["band"], "CONSIDER");
  report("a", true);  // no new evidence: the last reading of the same thread stays
  EXPECT_EQ(status()["frontier"]["context_pressure"]["band"], "CONSIDER");
}

TEST_F(MonitorFixture, BadReportsAreRefusedAndChangeNothing) {
  const json cases[] = {
      {{"provider", "chatgpt"}, {"url", "https://x/"}},
      {{"page_id", "a b"}, {"provider", "chatgpt"}, {"url", "https://x/"}},
      {{"page_id", "a"}, {"provider", "other"}, {"url", "https://x/"}},
      {{"page_id", "a"}, {"provider", "chatgpt"}, {"url", "javascript:alert(1)"}},
      {{"page_id", "a"}, {"provider", "chatgpt"}, {"url", "https://x/"}, {"focused", "yes"}},
      {{"page_id", "a"}, {"provider", "chatgpt"}, {"url", "https://x/"}, {"context", {{"estimated_tokens", -5}}}},
      {{"page_id", "a"}, {"provider", "chatgpt"}, {"url", "https://x/"}, {"context", {{"band", "FULL"}}}},
      {{"page_id", "a"}, {"provider", "chatgpt"}, {"url", "https://x/"}, {"title", 7}},
  };
  for (const json& c : cases) {
    const Answer a = call("POST", "/extension/pages", c);
    EXPECT_EQ(a.status, 400) << c.dump();
    EXPECT_TRUE(a.body.contains("detail")) << c.dump();
  }
  EXPECT_EQ(status(), json::object());
}

TEST_F(MonitorFixture, ExtensionRoutesNeedThePairingSecret) {
  for (const std::optional<std::string>& wrong : {std::optional<std::string>(""), std::optional<std::string>("f00d")}) {
    EXPECT_EQ(call("GET", "/extension/hello", nullptr, Mode::live, wrong).status, 401);
    EXPECT_EQ(call("POST", "/extension/pages", {{"page_id", "a"}}, Mode::live, wrong).status, 401);
  }
  EXPECT_EQ(call("GET", "/extension/hello").status, 200);
  ASSERT_TRUE(stored_);
  EXPECT_EQ(stored_->find(secret_), std::string::npos) << "only a hash of the secret is stored";
  const std::string old = secret_;
  secret_ = service_.new_pairing_secret();
  EXPECT_EQ(call("GET", "/extension/hello", nullptr, Mode::live, old).status, 401) << "a new pairing replaces the old";
  EXPECT_EQ(call("GET", "/extension/hello").status, 200);
}

TEST_F(MonitorFixture, PausedRecordingDropsReports) {
  recording_ = false;
  EXPECT_EQ(report("a", true).body["recording"], false);
  EXPECT_EQ(status(), json::object());
}

TEST_F(MonitorFixture, ActiveInsertionRunsRegisteredClaimedPasted) {
  report("a", true);
  ASSERT_EQ(ask(kNonce, "a").status, 200);
  EXPECT_EQ(poll_state(kNonce), "registered");
  // The extension learns of it in its next report or heartbeat answer.
  const Answer hb = call("POST", "/extension/heartbeat", {{"page_id", "a"}, {"focused", true}});
  ASSERT_EQ(hb.body["insertions"].size(), 1u);
  EXPECT_EQ(hb.body["insertions"][0]["text"], "write a handoff");
  EXPECT_EQ(report("b", false).body["insertions"].size(), 0u) << "another page never sees it";

  EXPECT_EQ(call("POST", "/extension/insertions/" + kNonce + "/claim", {{"page_id", "b"}}).status, 409);
  const Answer claim = call("POST", "/extension/insertions/" + kNonce + "/claim", {{"page_id", "a"}});
  ASSERT_EQ(claim.status, 200);
  EXPECT_EQ(claim.body["insertion"]["text"], "write a handoff");
  EXPECT_EQ(poll_state(kNonce), "claimed");
  EXPECT_EQ(call("POST", "/extension/heartbeat", {{"page_id", "a"}}).body["insertions"].size(), 0u);
  EXPECT_EQ(call("POST", "/extension/insertions/" + kNonce + "/claim", {{"page_id", "a"}}).status, 409);

  ASSERT_EQ(call("POST", "/extension/insertions/" + kNonce + "/result",
                 {{"page_id", "a"}, {"state", "pasted"}, {"detail", "payload_present"}}).status, 200);
  const Answer done = call("GET", "/ghost/ask-handoff/" + kNonce);
  EXPECT_EQ(done.body, (json{{"state", "pasted"}, {"detail", "payload_present"}}));
}

TEST_F(MonitorFixture, RegistrationRefusals) {
  report("a", true);
  ASSERT_EQ(ask(kNonce, "a").status, 200);
  struct Case {
    const char* what;
    json body;
    int status;
  };
  const Case cases[] = {
      {"nonce reuse", {{"nonce", kNonce}, {"target", "active"}, {"page_id", "a"}, {"text", "x"}}, 409},
      {"unknown page", {{"nonce", std::string(32, 'b')}, {"target", "active"}, {"page_id", "zz"}, {"text", "x"}}, 409},
      {"upper-case nonce", {{"nonce", std::string(32, 'B')}, {"target", "active"}, {"page_id", "a"}, {"text", "x"}}, 400},
      {"short nonce", {{"nonce", "abc"}, {"target", "active"}, {"page_id", "a"}, {"text", "x"}}, 400},
      {"empty text", {{"nonce", std::string(32, 'c')}, {"target", "active"}, {"page_id", "a"}, {"text", ""}}, 400},
      {"no target", {{"nonce", std::string(32, 'd')}, {"page_id", "a"}, {"text", "x"}}, 400},
      {"paste without marker", {{"nonce", std::string(32, 'e')}, {"target", "paste"}, {"url", "https://chat.example/"}}, 400},
      {"paste over http",
       {{"nonce", std::string(32, 'f')}, {"target", "paste"}, {"url", "http://chat.example/#tarn-paste-handoff"}}, 400},
      {"bad hash",
       {{"nonce", std::string(32, '1')}, {"target", "paste"}, {"url", "https://c.example/#tarn-paste-handoff"},
        {"payload_sha256", "xyz"}}, 400},
  };
  for (const Case& c : cases) EXPECT_EQ(call("POST", "/ghost/ask-handoff", c.body).status, c.status) << c.what;
  // The refused registrations left nothing behind; the first one is unchanged.
  EXPECT_EQ(poll_state(kNonce), "registered");
  EXPECT_EQ(poll_state(std::string(32, 'b')), "HTTP 404");
  EXPECT_EQ(poll_state("NOTHEX"), "HTTP 400");
  now_ += 200'000;  // an expired nonce stays used
  EXPECT_EQ(poll_state(kNonce), "HTTP 404");
  report("a", true);
  EXPECT_EQ(ask(kNonce, "a").status, 409);
}

TEST_F(MonitorFixture, ResultsOutOfOrderAreRefusedAndTheFirstAnswerStands) {
  report("a", true);
  ASSERT_EQ(ask(kNonce, "a").status, 200);
  const std::string result = "/extension/insertions/" + kNonce + "/result";
  EXPECT_EQ(call("POST", result, {{"page_id", "a"}, {"state", "pasted"}}).status, 409) << "result before claim";
  EXPECT_EQ(poll_state(kNonce), "registered");
  ASSERT_EQ(call("POST", "/extension/insertions/" + kNonce + "/claim", {{"page_id", "a"}}).status, 200);
  EXPECT_EQ(call("POST", result, {{"page_id", "a"}, {"state", "failed"}, {"detail", "made_up"}}).status, 400);
  EXPECT_EQ(call("POST", result, {{"page_id", "a"}, {"state", "sent"}}).status, 400);
  EXPECT_EQ(call("POST", result, {{"page_id", "b"}, {"state", "pasted"}}).status, 409);
  ASSERT_EQ(call("POST", result, {{"page_id", "a"}, {"state", "failed"}, {"detail", "draft_preserved"}}).status, 200);
  EXPECT_EQ(call("POST", result, {{"page_id", "a"}, {"state", "pasted"}}).status, 409) << "a late second result";
  EXPECT_EQ(call("GET", "/ghost/ask-handoff/" + kNonce).body, (json{{"state", "failed"}, {"detail", "draft_preserved"}}));
  EXPECT_EQ(call("POST", "/extension/insertions/" + std::string(32, '9') + "/claim", {{"page_id", "a"}}).status, 404);
}

TEST_F(MonitorFixture, PasteClaimComparesTheClipboardHash) {
  const std::string hash = codec::sha256_hex("the handoff");
  const std::string url = "https://chat.example/?tarn_paste=handoff#tarn-paste-handoff=" + kNonce;
  struct Case {
    const char* what;
    json claim;
    int status;
    const char* state;
    const char* detail;
  };
  const Case cases[] = {
      {"same clipboard", {{"page_id", "new"}, {"payload_sha256", hash}}, 200, "claimed", nullptr},
      {"clipboard changed", {{"page_id", "new"}, {"payload_sha256", codec::sha256_hex("other")}}, 409, "failed",
       "clipboard_changed"},
      {"no hash from the extension", {{"page_id", "new"}}, 409, "failed", "identity_unavailable"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string nonce = std::string(31, 'a') + std::to_string(n++);
    std::string u = url;
    u.replace(u.size() - kNonce.size(), kNonce.size(), nonce);
    ASSERT_EQ(call("POST", "/ghost/ask-handoff", {{"nonce", nonce}, {"target", "paste"}, {"url", u}, {"payload_sha256", hash}}).status, 200);
    EXPECT_EQ(call("POST", "/extension/insertions/" + nonce + "/claim", c.claim).status, c.status) << c.what;
    const json st = call("GET", "/ghost/ask-handoff/" + nonce).body;
    EXPECT_EQ(st["state"], c.state) << c.what;
    if (c.detail) {
      EXPECT_EQ(st["detail"], c.detail) << c.what;
    }
  }
}

TEST_F(MonitorFixture, AClaimLeftUnansweredIsRecordedAsNotConfirmed) {
  report("a", true);
  ASSERT_EQ(ask(kNonce, "a").status, 200);
  ASSERT_EQ(call("POST", "/extension/insertions/" + kNonce + "/claim", {{"page_id", "a"}}).status, 200);
  now_ += monitor::kClaimAnswerMs;
  EXPECT_EQ(poll_state(kNonce), "claimed");
  now_ += 1;
  EXPECT_EQ(call("GET", "/ghost/ask-handoff/" + kNonce).body, (json{{"state", "failed"}, {"detail", "insert_not_confirmed"}}));
  EXPECT_EQ(call("POST", "/extension/insertions/" + kNonce + "/result", {{"page_id", "a"}, {"state", "pasted"}}).status, 409)
      << "the recorded outcome stands";
}

TEST_F(MonitorFixture, CopyOpenMarkersAreCheckedBeforeTheClipboardIsRead) {
  const std::string url = "https://chat.example/?tarn_paste=handoff#tarn-paste-handoff=" + kNonce;
  ASSERT_EQ(call("POST", "/ghost/ask-handoff", {{"nonce", kNonce}, {"target", "paste"}, {"url", url}}).status, 200);
  report("a", true);
  ASSERT_EQ(ask(std::string(32, 'c'), "a").status, 200);
  const auto check = [&](const std::string& nonce, const std::string& page_url) {
    return call("POST", "/extension/insertions/" + nonce + "/check", {{"page_id", "new"}, {"url", page_url}}).status;
  };
  struct Case {
    const char* what;
    std::string nonce, url;
    int status;
  };
  const Case cases[] = {
      {"the registered marker on its host", kNonce, "https://chat.example/", 200},
      {"the same host in another case", kNonce, "https://CHAT.example/c/1", 200},
      {"a made-up nonce", std::string(32, 'f'), "https://chat.example/", 404},
      {"another host", kNonce, "https://other.example/", 404},
      {"an active request", std::string(32, 'c'), "https://chat.example/", 404},
      {"not an address", kNonce, "javascript:alert(1)", 400},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.nonce, c.url), c.status) << c.what;
  EXPECT_EQ(poll_state(kNonce), "registered") << "a check changes nothing";

  // An unreadable clipboard takes and fails the request in one step, with its reason.
  EXPECT_EQ(call("POST", "/extension/insertions/" + kNonce + "/claim", {{"page_id", "new"}, {"failure", "made_up"}}).status, 400);
  EXPECT_EQ(call("POST", "/extension/insertions/" + std::string(32, 'c') + "/claim", {{"page_id", "a"}, {"failure", "clipboard_empty"}}).status,
            400)
      << "an active request has no clipboard";
  const Answer failed = call("POST", "/extension/insertions/" + kNonce + "/claim", {{"page_id", "new"}, {"failure", "clipboard_empty"}});
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(call("GET", "/ghost/ask-handoff/" + kNonce).body, (json{{"state", "failed"}, {"detail", "clipboard_empty"}}));
  EXPECT_EQ(check(kNonce, "https://chat.example/"), 404) << "no longer waiting";
}

TEST_F(MonitorFixture, TheExtensionsWaitEndsWithARequestForItsPages) {
  const std::string waiter(32, 'e');
  const auto wait = [&](json body) {
    return std::async(std::launch::async, [this, body] { return call("POST", "/extension/insertions/wait", body); });
  };
  const auto held = [](std::future<Answer>& f) { return f.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout; };
  report("a", true);
  report("b", false);
  // Held until a request for "a" is registered; one for "b" does not end it.
  auto first = wait({{"waiter", waiter}, {"page_ids", {"a"}}});
  ASSERT_TRUE(held(first));
  ASSERT_EQ(ask(std::string(32, 'b'), "b").status, 200);
  ASSERT_TRUE(held(first));
  ASSERT_EQ(ask(kNonce, "a").status, 200);
  const Answer got = first.get();
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body["waited"], true);
  ASSERT_EQ(got.body["insertions"].size(), 1u);
  EXPECT_EQ(got.body["insertions"][0], (json{{"nonce", kNonce}, {"target", "active"}, {"text", "write a handoff"}, {"page_id", "a"}}));

  // Handed over once: a wait that lists it as seen holds; the waiter's newer wait ends it.
  const json again{{"waiter", waiter}, {"page_ids", {"a"}}, {"seen", {kNonce}}};
  auto older = wait(again);
  ASSERT_TRUE(held(older));
  // Past four waiters the answer comes at once.
  std::vector<std::future<Answer>> others;
  for (char c : std::string("1234")) others.push_back(wait({{"waiter", std::string(32, c)}, {"page_ids", {"a"}}, {"seen", {kNonce}}}));
  EXPECT_TRUE(held(older));
  auto newer = wait(again);
  const Answer ended = older.get();
  EXPECT_EQ(ended.body["insertions"], json::array());
  EXPECT_EQ(ended.body["waited"], true);
  // A stopping backend answers every wait at once.
  stopping_ = true;
  EXPECT_EQ(newer.get().status, 200);
  int refused = 0;
  for (auto& f : others) refused += f.get().body["waited"] == false;
  EXPECT_EQ(refused, 1);

  for (const json& bad : {json{{"page_ids", {"a"}}}, json{{"waiter", waiter}, {"page_ids", {"a b"}}},
                          json{{"waiter", waiter}, {"page_ids", "a"}}, json{{"waiter", waiter}, {"seen", {"x"}}}})
    EXPECT_EQ(call("POST", "/extension/insertions/wait", bad).status, 400) << bad.dump();
}

TEST(MonitorWait, EndsEmptyAfterItsTime) {
  monitor::MonitorService s(monitor::MonitorDeps{[] { return std::int64_t{1'800'000'000'000}; }, {}, {}, nullptr,
                                                 std::chrono::milliseconds(50)});
  const auto answer = s.wait_for_requests(Mode::live, monitor::RequestWait{std::string(32, 'e'), {"a"}, {}});
  EXPECT_TRUE(answer.waited);
  EXPECT_TRUE(answer.insertions.empty());
}

}  // namespace
}  // namespace tarn::backend
