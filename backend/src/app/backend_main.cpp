#include "app/backend_main.hpp"

#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "alerts/alert_desk.hpp"
#include "alerts/budget_facts.hpp"
#include "alerts/notification_routes.hpp"
#include "alerts/web_push.hpp"
#include "agents/agent_usage_routes.hpp"
#include "app/options.hpp"
#include "app/stop_watch.hpp"
#include "collectors/collector_routes.hpp"
#include "collectors/collector_wiring.hpp"
#include "files/private_dir.hpp"
#include "intelligence/runway_routes.hpp"
#include "secrets/settings_secrets.hpp"
#include "secrets/vault_routes.hpp"
#include "app/shared_ledger_wiring.hpp"
#include "monitor/monitor_routes.hpp"
#include "agent_activity/agent_activity_service.hpp"
#include "assistant/assistant_setup.hpp"
#include "security/pin_hash.hpp"
#include "system/system.hpp"
#include "stats/cycle.hpp"
#include "proxy_host/core_proxy_host.hpp"
#include "server/event_server.hpp"
#include "http/route_guards.hpp"
#include "http/route_table.hpp"
#include "core_routes/routes.hpp"
#include "feed/terminal_history.hpp"
#include "storage/schema.hpp"
#include "storage/usage_queries.hpp"

#ifdef TARN_HAVE_PROXY
#include "proxy/proxy_host.hpp"
#endif

#ifndef TARN_DEFAULT_CATALOGUE_PATH
#define TARN_DEFAULT_CATALOGUE_PATH ""
#endif

namespace tarn::backend {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxPageBody = 1u << 20;
constexpr std::size_t kMaxProxyBody = 64u << 20;

// Stops the server once, from whichever thread notices first.
class Stopper {
 public:
  void stop(EventServer& server, TerminalFeed& feed, const char* why) {
    bool expected = false;
    if (!stopping.compare_exchange_strong(expected, true)) return;
    std::fprintf(stdout, "tarn-backend: stopping (%s)\n", why);
    std::fflush(stdout);
    feed.close();  // ends the event streams
    server.stop();  // also before the server runs: it then returns at once
    // The server returns only once every answer in progress has ended, so a long proxied
    // stream must be cut here, not after it returns.
    if (after_server_stop) after_server_stop();
  }
  std::atomic<bool> stopping{false};
  std::function<void()> after_server_stop;  // set before any thread can call stop()
};

// The default soft limit (1 024 descriptors) is less than the connections and provider calls
// the backend holds at once; the hard limit is what the user's session grants.
void raise_descriptor_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= r.rlim_max) return;
  r.rlim_cur = r.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &r) != 0)
    std::fprintf(stderr, "tarn-backend: cannot raise the open-file limit: %s\n", std::strerror(errno));
}

ModelProviderTable load_models(const std::string& path) {
  if (path.empty()) return {};
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "tarn-backend: catalogue %s not readable; model limits without a provider cannot be checked\n",
                 path.c_str());
    return {};
  }
  const json doc = json::parse(in, nullptr, false);
  auto t = ModelProviderTable::from_catalogue(doc);
  if (!t) {
    std::fprintf(stderr, "tarn-backend: %s (%s)\n", t.error().c_str(), path.c_str());
    return {};
  }
  return std::move(*t);
}

}  // namespace

int backend_main(const std::vector<std::string>& args) {
  // The one clock and environment every module reads (system/system.hpp).
  const System& system = real_system();
  const std::int64_t started = system.now_ms();
  auto parsed = parse_options(args, system.getenv, [] { return random_hex(32); }, TARN_DEFAULT_CATALOGUE_PATH);
  if (!parsed) {
    std::fprintf(stderr, "tarn-backend: %s\n", parsed.error().c_str());
    return 2;
  }
  const Options opt = std::move(*parsed);

  // Signals are taken by the stop watch's thread; every other thread blocks them.
  StopWatch::block_signals();
  ::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();

  // Connections live on event loops (server/event_server.hpp); handlers run on worker pools
  // of their own, so slow proxied streams never hold up the pages and the shell. Every
  // endpoint is added to this one table before the server runs.
  RouteTable routes;
  EventServerOptions server_options;
  server_options.max_page_body = kMaxPageBody;
  server_options.max_proxy_body = kMaxProxyBody;
  EventServer server(routes, server_options);
  // Bind before anything slow, so a taken port fails at once (SO_REUSEADDR only: a second
  // backend must not share the port).
  const int port = server.bind(opt.bind_host, opt.bind_port);
  if (port <= 0) {
    if (opt.bind_port == 0) {
      std::fprintf(stderr, "tarn-backend: cannot listen on %s (any port)\n", opt.bind_host.c_str());
    } else {
      std::fprintf(stderr, "tarn-backend: cannot listen on %s:%d: the port is in use or not permitted\n",
                   opt.bind_host.c_str(), opt.bind_port);
    }
    return 3;
  }

  // The database's folder also holds the agents' secret, their hook scripts and their inbox:
  // a folder another user can write to (or prepared) would hand them all of it.
  // (A missing folder is reported by the database's own open below.)
  const std::filesystem::path data_dir = std::filesystem::absolute(opt.db_path).parent_path();
  std::error_code data_dir_missing;
  if (auto r = std::filesystem::is_directory(data_dir, data_dir_missing) ? files::check_own_dir(data_dir) : Result<void>{}; !r) {
    std::fprintf(stderr,
                 "tarn-backend: the database folder cannot be trusted: %s; keep the database in a folder of your own "
                 "that only you can write to (for example a new folder under ~/.local/share)\n",
                 r.error().c_str());
    return 2;
  }

  try {
    {
      Database db(opt.db_path);
      migrate(db);
    }
    DocumentStore docs(opt.db_path);
    UsageQueries queries(opt.db_path);
    TerminalFeed feed;
    TerminalHistory terminal_history(docs, feed);  // restores the feed; saves it until stopped
    UsageStoreOptions usage_options;
    // While the disk refuses rows the feed says so, and again when they are stored.
    usage_options.on_trouble = [&feed](const std::string& detail) {
      feed.post(Mode::live, detail.empty()
                                ? json{{"level", "info"}, {"kind", "storage_recovered"},
                                       {"message", "Spend rows are being stored again; none were lost."}}
                                : json{{"level", "warning"}, {"kind", "storage_error"}, {"message", detail}});
    };
    UsageStore usage(opt.db_path, usage_options);
    PinService pins(docs);
    auto secret_store = make_secret_service_store(secret_service_name(system.getenv));
    // Alert addresses that are secrets (Slack, Discord, webhooks) live in the Secret Service.
    SettingsSecrets settings_secrets(*secret_store);
    SettingsService settings(docs, load_models(opt.catalogue_path), pins, feed, &settings_secrets);
    CoreProxyHost host(settings, usage, queries, feed);
    Stopper stopper;

    // Declared before the proxy, which settles through it until it stops.
    auto shared_ledger = make_shared_ledger(opt.db_path, docs, *secret_store, feed);

    std::unique_ptr<proxy::ProxyService> proxy_service;
    // Lets the assistant's own cloud calls through the proxy be recorded as "assistant_cloud".
    const std::string capture_secret = random_hex(32);
#ifdef TARN_HAVE_PROXY
    proxy::ProxyConfig proxy_config = proxy::proxy_config_from_env(system.getenv);
    proxy_config.internal_capture_secret = capture_secret;
    proxy_config.shared = shared_ledger.get();
    proxy_service = proxy::make_proxy_service(host, std::move(proxy_config));
    if (auto r = proxy_service->prepare(); !r) {
      std::fprintf(stderr, "tarn-backend: the API proxy is not available: %s\n", r.error().c_str());
      feed.post(Mode::live, json{{"level", "warning"}, {"kind", "proxy_error"},
                                 {"message", "The API proxy is not available: " + r.error()}});
      proxy_service.reset();
    }
#endif

    StatsInputs inputs;
    inputs.settings = [&settings](Mode m) { return settings.get(m); };
    if (proxy_service) inputs.enforced_scope_spend = [&proxy_service] { return proxy_service->enforced_scope_spend(); };
    inputs.flight_counters = [&host] { return host.counters(); };
    StatsService stats(queries, inputs);

    RouteContext ctx{settings, pins, stats, feed, docs, usage, opt.owner_pid, opt.desktop_mode, started,
                     stopper.stopping, system};
    install_guards(routes, GuardConfig{port, opt.token, opt.dev_origins, kMaxPageBody});
    // Proxy routes first: the server tries patterns in order, and proxied requests are the
    // hot path (the core's patterns never match "/proxy/...").
    if (proxy_service) {
      proxy_service->register_routes(
          [&routes](const std::string& method, const std::string& pattern, proxy::ProxyService::RouteHandler h) {
            routes.add_async(method, pattern, std::move(h));
          });
      stopper.after_server_stop = [&proxy_service] { proxy_service->stop(); };
    }
    add_core_routes(routes, ctx);
    add_telemetry_routes(routes, ctx);
    add_misc_routes(routes, ctx);
    // Each module adds its group of endpoints here.
    collectors::CollectorService collectors_service(collector_deps(queries, usage));
    add_collector_routes(routes, collectors_service);
    add_vault_routes(routes, docs, *secret_store);
    add_shared_ledger_routes(routes, *shared_ledger, docs, *secret_store, settings, queries);
    // One record of what was said where: the desktop's notifications and every channel.
    alerts::CooldownStore cooldowns(&docs, system.now_ms);
    alerts::CenterDeps center_deps;
    center_deps.settings = [&settings](Mode m) { return settings.get(m); };
    center_deps.docs = &docs;
    center_deps.now_ms = system.now_ms;
    center_deps.cooldowns = &cooldowns;
    center_deps.secrets = secret_store.get();
    center_deps.env = alerts::sender_env_from(system.getenv);
    center_deps.web_push = [env = center_deps.env](const json& subscription, const alerts::Message& m) {
      return alerts::send_web_push(subscription, m, env);
    };
    alerts::NotificationCenter notifications(std::move(center_deps));
    alerts::add_notification_routes(routes, notifications);
    intelligence::add_runway_routes(routes, queries, docs, opt.db_path);
    // Every alert is decided here, so it reaches the desktop and the channels with no page open.
    alerts::DeskDeps desk_deps;
    desk_deps.now_ms = system.now_ms;
    desk_deps.cooldowns = &cooldowns;
    desk_deps.read_facts = [&settings, &queries, &proxy_service, &system] {
      const std::int64_t now = system.now_ms();
      const Agg cycle = queries.total(Mode::live, Source::api, local_month_start(now), local_next_month_start(now));
      return alerts::budget_facts(settings.get(Mode::live),
                                  alerts::CycleSpend{cycle.cost_known, cycle.known_rows, cycle.unknown_rows, cycle.cost_partial()},
                                  proxy_service ? proxy_service->enforced_scope_spend() : json::object());
    };
    desk_deps.alert_settings = [&settings] {
      return alerts::normalise_alert_settings(settings.get(Mode::live).value("warning_notifications", json::object()));
    };
    desk_deps.send = [&notifications, &system](const alerts::Alert& a, const std::vector<std::string>& channels) {
      alerts::Message m;
      m.title = a.notice_title;
      m.body = a.rich_body;
      m.event_key = a.key;
      m.event_type = a.event_type;
      m.severity = a.level;
      m.occurred_ms = system.now_ms();
      m.metadata = json{{"spend_usd", a.spend ? json(std::round(*a.spend * 100) / 100) : json(nullptr)},
                        {"spend_partial", a.spend_partial},
                        {"budget_limit_usd", std::round(a.limit * 100) / 100},
                        {"warning_limit_usd", std::round(a.warning * 100) / 100}};
      return notifications.send_alert(m, channels, static_cast<int>(a.cooldown_ms / 60'000));
    };
    alerts::AlertDesk desk(desk_deps);
    host.on_refusal = [&desk](const proxy::FeedEntry& e) {
      if (!e.refused) return;
      alerts::RefusalFacts r;
      r.kind = e.refused->kind == proxy::RefusalKind::kill_switch  ? alerts::RefusalFacts::Kind::kill_switch
               : e.refused->kind == proxy::RefusalKind::rate_limit ? alerts::RefusalFacts::Kind::rate_limit
                                                                   : alerts::RefusalFacts::Kind::budget;
      r.scope = e.refused->scope;
      r.window = e.refused->window;
      r.limit = e.refused->limit;
      r.reached = e.refused->reached;
      desk.on_refusal(r, e.message);
    };
    alerts::add_alert_routes(routes, desk);
    alerts::BudgetWatch budget_watch(desk, desk_deps.read_facts, std::chrono::milliseconds(2000));
    monitor::MonitorService monitor_service(monitor::MonitorDeps{
        system.now_ms,
        [&settings](Mode m) {
          const json rec = settings.get(m)["background_recording"];
          return rec.value("enabled", true) && rec.value("frontier_enabled", true);
        },
        {[&docs] { return docs.get("extension_pairing"); },
         [&docs, &system](const std::string& v) { docs.put("extension_pairing", v, system.now_ms()); }},
        &stopper.stopping});
    ctx.background_status_extra = [&monitor_service](Mode m, json& body) { monitor_service.add_status(m, body); };
    add_monitor_routes(routes, monitor_service);
    agents::AgentUsageService agent_usage(agents::AgentUsageOptions{
        .locations = agents::agent_locations(std::filesystem::path(opt.db_path).parent_path(), opt.isolated_identity, system.getenv),
        .scan_every = std::chrono::milliseconds(2000),
        .now_ms = system.now_ms});
    if (auto r = agent_usage.prepare_statusline("http://127.0.0.1:" + std::to_string(port) + std::string(kStatuslinePushPath)); !r)
      std::fprintf(stderr, "tarn-backend: Claude Code status-line pushes are refused: %s\n", r.error().c_str());
    agent_usage.start();
    add_agent_usage_routes(routes, agent_usage);
    auto assistant = assistant::make_assistant(assistant::AssistantSetup{
        stats, settings, feed, docs, opt.catalogue_path,
        proxy_service ? "http://" + (opt.bind_host == "::1" ? std::string("[::1]") : opt.bind_host) + ":" + std::to_string(port)
                      : std::string(), capture_secret, opt.token,
        stopper.stopping, [&docs, &secret_store](std::string_view provider) {
          return saved_provider_key(docs, *secret_store, provider);
        }});
    assistant::add_assistant_routes(routes, assistant->service);
    // Agent activity is optional: an activity database that cannot be opened leaves its
    // endpoints out instead of stopping the backend.
    std::unique_ptr<agent_activity::AgentActivityService> agents;
    try {
      agents = std::make_unique<agent_activity::AgentActivityService>(agent_activity::agent_activity_config(
          opt.db_path, system.getenv("TARN_AGENT_INBOX"), system.getenv("TARN_AGENT_DB")));
      agents->start();
      agent_activity::add_agent_activity_routes(routes, *agents);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tarn-backend: agent activity is not available: %s\n", e.what());
      feed.post(Mode::live, json{{"level", "warning"}, {"kind", "agent_activity_error"},
                                 {"message", std::string("Agent activity is not available: ") + e.what()}});
    }

    StopWatch stop_watch([&](const char* why) { stopper.stop(server, feed, why); },
                         opt.owner_pid ? std::optional<pid_t>(static_cast<pid_t>(*opt.owner_pid)) : std::nullopt);

    std::fprintf(stdout, "tarn-backend: listening on %s:%d (%s mode)\n", opt.bind_host.c_str(), port,
                 opt.desktop_mode ? "desktop" : "standalone");
    if (opt.token_generated) {
      // Standalone mode only: nobody else knows this token, so it has to be shown once.
      std::fprintf(stdout, "tarn-backend: standalone local token: %s\n", opt.token.c_str());
    }
    if (opt.desktop_mode && opt.token.empty()) {
      std::fprintf(stderr, "tarn-backend: TARN_LOCAL_TOKEN is empty; every request but /health and the proxy is refused\n");
    }
    std::fflush(stdout);
    feed.post(Mode::live, json{{"level", "info"}, {"kind", "backend_started"}, {"message", "Tarn backend started."}});

    // The spend history is read only now, so /health answers within milliseconds even on a
    // large database; proxied requests wait for it.
    std::jthread seed_thread;
    if (proxy_service) seed_thread = std::jthread([&proxy_service] { proxy_service->seed_ledger(); });

    server.run();
    stopper.stop(server, feed, "server ended");
    stop_watch.end();
    if (seed_thread.joinable()) seed_thread.join();
    if (proxy_service) proxy_service->stop();
    usage.stop();
    terminal_history.stop();
    std::fprintf(stdout, "tarn-backend: stopped; %llu rows stored, %llu not stored\n",
                 static_cast<unsigned long long>(usage.committed()), static_cast<unsigned long long>(usage.dropped()));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarn-backend: %s\n", e.what());
    return 1;
  }
}

}  // namespace tarn::backend
