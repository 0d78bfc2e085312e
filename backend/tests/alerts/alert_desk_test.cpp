// The one owner of the alerts: one desktop event per key and cooldown whatever raised it, the
// cooldowns kept across a restart, and the outbound sends of the global alerts.
#include "alerts/alert_desk.hpp"

#include "center_fixture.hpp"

namespace tarn::backend::alerts::testing {
namespace {

constexpr std::int64_t kMin = 60'000;

BudgetFacts facts(std::optional<double> spend, bool kill = false) {
  BudgetFacts f;
  f.enforcement = true;
  f.limit = 10;
  f.warning = 8;
  f.spend = spend;
  f.kill_switch = kill;
  return f;
}

class Desk : public CenterTest {
 protected:
  void SetUp() override {
    CenterTest::SetUp();
    remake();
  }
  // The desk and its center over one cooldown store, as the backend wires them; again after a
  // "restart" on the same database.
  void remake() {
    desk.reset();
    store = std::make_unique<CooldownStore>(docs.get(), [this] { return clock; });
    shared_cooldowns = store.get();
    make();
    DeskDeps d;
    d.cooldowns = store.get();
    d.now_ms = [this] { return clock; };
    d.alert_settings = [this] { return normalise_alert_settings(settings["live"]["warning_notifications"]); };
    d.send = [this](const Alert& a, const std::vector<std::string>& channels) {
      Message m;
      m.title = a.notice_title;
      m.body = a.rich_body;
      m.event_key = a.key;
      m.event_type = a.event_type;
      m.severity = a.level;
      return center->send_alert(m, channels, static_cast<int>(a.cooldown_ms / kMin));
    };
    desk = std::make_unique<AlertDesk>(std::move(d));
  }
  json titles() {
    json out = json::array();
    const json all = desk->since(0);
    for (const auto& e : all["events"]) out.push_back(e["title"]);
    return out;
  }
  std::unique_ptr<CooldownStore> store;
  std::unique_ptr<AlertDesk> desk;
};

TEST_F(Desk, EachAlertKeyReachesTheDesktopOncePerCooldownWhateverRaisesIt) {
  desk->observe(facts(5));
  desk->observe(facts(std::nullopt));  // unknown spend raises nothing
  EXPECT_EQ(titles(), json::array());
  for (int i = 0; i < 3; ++i) desk->observe(facts(8.5));
  EXPECT_EQ(titles(), json({"Tarn: spend warning"}));

  // The limit reached: the refusals it causes and the state that shows it are one alert.
  for (int i = 0; i < 20; ++i) desk->on_refusal({RefusalFacts::Kind::budget, "Global", "cycle", 10, true}, "refused");
  desk->observe(facts(10));
  EXPECT_EQ(titles(), json({"Tarn: spend warning", "Tarn: limit reached"}));

  // A call that would only have crossed a limit says so, once.
  for (int i = 0; i < 5; ++i) desk->on_refusal({RefusalFacts::Kind::budget, "Provider openai", "daily", 2, false}, "would");
  EXPECT_EQ(titles().size(), 3u);
  EXPECT_EQ(titles()[2], "Tarn: request blocked");

  // The kill switch, released and engaged again, is news again.
  desk->observe(facts(10, true));
  desk->observe(facts(10, true));
  desk->observe(facts(10, false));
  desk->observe(facts(10, true));
  EXPECT_EQ(titles().size(), 5u);

  // Past its cooldown an alert still in force is said again; with the master switch off nothing is.
  clock += 121 * kMin;
  desk->observe(facts(10));
  EXPECT_EQ(titles().size(), 6u);
  BudgetFacts off = facts(10, true);
  off.alerts_on = false;
  clock += 121 * kMin;
  desk->observe(off);
  desk->on_refusal({RefusalFacts::Kind::rate_limit, "Global", "minute", 5, true}, "rate");
  EXPECT_EQ(titles().size(), 6u);
  EXPECT_EQ(desk->since(5)["events"].size(), 1u);
  EXPECT_EQ(desk->since(5)["latest"], 6);
}

TEST_F(Desk, ARestartedBackendDoesNotSayTheSameThingAgain) {
  desk->observe(facts(8.5));
  ASSERT_EQ(titles().size(), 1u);
  remake();
  desk->observe(facts(8.5));
  EXPECT_EQ(titles().size(), 0u) << "the warning's window was kept in the database";
  clock += 361 * kMin;
  desk->observe(facts(8.5));
  EXPECT_EQ(titles().size(), 1u);
}

TEST_F(Desk, GlobalAlertsGoOutOncePerChannelAndAFailureWaitsForANewDestination) {
  channel("telegram", "123456");
  fake.answer(500, "{}");  // the first try
  fake.answer(500, "{}");  // and its one retry
  desk->observe(facts(8.5));
  ASSERT_EQ(fake.seen().size(), 2u);
  for (int i = 0; i < 5; ++i) desk->observe(facts(8.5));
  EXPECT_EQ(fake.seen().size(), 2u) << "a failed send waits for a change, never loops";

  channel("http_webhook", fake.base() + "/hook");
  desk->observe(facts(8.5));
  ASSERT_EQ(fake.seen().size(), 3u) << "the new channel gets the alert, the failed one is not retried";
  EXPECT_EQ(fake.seen().back().path, "/hook");
  for (int i = 0; i < 5; ++i) desk->observe(facts(8.5));
  EXPECT_EQ(fake.seen().size(), 3u) << "the sent one is in its cooldown";
  EXPECT_EQ(center->status(Mode::live)["recent_attempts"].size(), 2u) << "no skipped sends fill the history";

  channel("telegram", "654321");  // the user mends the destination
  desk->observe(facts(8.5));
  desk->observe(facts(8.5));
  EXPECT_EQ(fake.seen().size(), 4u);

  // Refusals and scoped alerts stay on the desktop; the kill switch goes out.
  desk->on_refusal({RefusalFacts::Kind::budget, "Global", "cycle", 10, false}, "would");
  desk->observe(facts(8.5, true));
  ASSERT_EQ(fake.seen().size(), 6u);
  EXPECT_NE(fake.seen().back().body.find("Kill switch is active"), std::string::npos) << fake.seen().back().body;
}

}  // namespace
}  // namespace tarn::backend::alerts::testing
