#include "shared_ledger/shared_ledger_routes.hpp"

#include <mutex>

#include "http/route_json.hpp"

namespace tarn::shared_ledger {

namespace {

using nlohmann::json;
using backend::Request;
using backend::Response;

double usd(std::int64_t nano) { return static_cast<double>(nano) / 1e9; }

bool require_live(const Request& req, Response& res) {
  if (req.mode == backend::Mode::live) return true;
  backend::reply_error(res, 403, "The shared ledger is live-mode only; demo modes never touch it.");
  return false;
}

const char* secret_key_for(const std::string& name) {
  if (name == "password") return kPasswordSecret;
  if (name == "key_passphrase") return kKeyPassphraseSecret;
  return nullptr;
}

json secret_state(backend::SecretStore& secrets, const char* key) {
  auto v = secrets.get(key);
  json out{{"configured", v.has_value()}};
  if (v) out["fingerprint"] = backend::secret_fingerprint(key, *v);
  return out;
}

std::vector<const proxy::LimitEntry*> dollar_entries(const proxy::Policy& p) {
  std::vector<const proxy::LimitEntry*> out;
  std::set<std::string> seen;
  for (const proxy::LimitEntry& e : p.entries)
    if (e.unit == proxy::Unit::dollars && seen.insert(limit_key(e)).second) out.push_back(&e);
  return out;
}

const char* window_label(proxy::Window w) {
  switch (w) {
    case proxy::Window::cycle: return "tarn_month";
    case proxy::Window::monthly: return "rolling_30_days";
    case proxy::Window::daily: return "rolling_24_hours";
    case proxy::Window::hourly: return "rolling_60_minutes";
    case proxy::Window::minute: return "minute";
  }
  return "minute";
}

// Every save adds one to the saved document's revision. The pages send back the revision they
// showed, so a save made from a form another window has saved over since is refused, not
// written over the other window's settings.
std::int64_t saved_revision(backend::DocumentStore& docs) {
  auto text = docs.get(kSettingsDocument);
  if (!text) return 0;
  const json doc = json::parse(*text, nullptr, false);
  auto it = doc.is_object() ? doc.find("revision") : doc.end();
  return it != doc.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

json settings_answer(RouteDeps& d) {
  auto cfg = d.ledger->config();
  const SharedLedger::Status st = d.ledger->status();
  const backend::StoreState store = d.secrets->state();
  json limits = json::array();
  const proxy::Policy policy = d.policy();
  for (const proxy::LimitEntry* e : dollar_entries(policy))
    limits.push_back(json{{"key", limit_key(*e)},
                          {"label", e->label},
                          {"window", window_label(e->window)},
                          {"limit", e->limit},
                          {"shared", cfg->shared_limits.count(limit_key(*e)) > 0}});
  return json{{"settings", cfg->to_json()},
              {"revision", saved_revision(*d.docs)},
              {"effective_sslmode", effective_sslmode(*cfg)},
              {"secrets",
               {{"store", {{"available", store.available}, {"detail", store.detail}}},
                {"password", secret_state(*d.secrets, kPasswordSecret)},
                {"key_passphrase", secret_state(*d.secrets, kKeyPassphraseSecret)}}},
              {"status",
               {{"state", state_name(st.state)},
                {"detail", st.detail},
                {"since_ms", st.since_ms},
                {"outbox_items", st.outbox_items},
                {"last_sent_ms", st.last_sent_ms ? json(st.last_sent_ms) : json()}}},
              {"limits", limits}};
}

}  // namespace

Result<LedgerConfig> load_saved_config(backend::DocumentStore& docs) {
  auto text = docs.get(kSettingsDocument);
  if (!text) return parse_config(json::object());
  const json doc = json::parse(*text, nullptr, false);
  auto cfg = parse_config(doc);
  if (!cfg) return fail("The saved shared ledger settings cannot be read (" + cfg.error() + "); the shared ledger is off.");
  return cfg;
}

json spend_answer(const SharedLedger::SpendView& view, const SharedLedger::Status& status, const LedgerConfig& cfg,
                  const LocalSpend& local, std::int64_t since_ms) {
  const Outbox::Pending& lo = view.local_only;
  json out{{"enabled", cfg.enabled},
           {"state", view.reachable ? "connected" : state_name(status.state)},
           {"detail", view.reachable ? std::string() : (view.detail.empty() ? status.detail : view.detail)},
           {"machine", cfg.machine},
           {"window", "tarn_month"},
           {"since_ms", since_ms},
           {"complete", view.reachable && lo.rows == 0},
           {"local_only",
            {{"rows", lo.rows},
             {"spend_usd", usd(lo.cost_nano)},
             {"known_rows", lo.known_rows},
             {"unknown_rows", lo.unknown_rows}}},
           {"this_machine_local",
            {{"spend_usd", local.cost_usd},
             {"known_rows", local.known_rows},
             {"unknown_rows", local.unknown_rows},
             {"partial", local.unknown_rows > 0}}}};
  if (cfg.enabled && !view.reachable && out["state"] == "connected") out["state"] = "unreachable";
  json machines = json::array();
  json limits = json::array();
  if (!view.reachable) {
    // Without the server only this machine's own part is known: no total is shown.
    out["machines"] = machines;
    out["total"] = nullptr;
    out["limits"] = limits;
    return out;
  }
  std::int64_t total_nano = lo.cost_nano, known = lo.known_rows, unknown = lo.unknown_rows;
  bool here_listed = false;
  for (const SharedLedger::MachineSpend& m : view.machines) {
    const bool here = m.machine == cfg.machine;
    here_listed = here_listed || here;
    const std::int64_t nano = m.cost_nano + (here ? lo.cost_nano : 0);
    const std::int64_t k = m.known_rows + (here ? lo.known_rows : 0), u = m.unknown_rows + (here ? lo.unknown_rows : 0);
    machines.push_back(json{{"machine", m.machine},
                            {"spend_usd", usd(nano)},
                            {"known_rows", k},
                            {"unknown_rows", u},
                            {"partial", u > 0},
                            {"last_settled_ms", m.last_settled_ms ? json(m.last_settled_ms) : json()},
                            {"this_machine", here},
                            {"local_only_usd", here ? usd(lo.cost_nano) : 0.0},
                            {"local_only_rows", here ? lo.rows : 0}});
    total_nano += m.cost_nano;
    known += m.known_rows;
    unknown += m.unknown_rows;
  }
  if (!here_listed && lo.rows > 0)
    machines.push_back(json{{"machine", cfg.machine},
                            {"spend_usd", usd(lo.cost_nano)},
                            {"known_rows", lo.known_rows},
                            {"unknown_rows", lo.unknown_rows},
                            {"partial", lo.unknown_rows > 0},
                            {"last_settled_ms", nullptr},
                            {"this_machine", true},
                            {"local_only_usd", usd(lo.cost_nano)},
                            {"local_only_rows", lo.rows}});
  for (const SharedLedger::LimitState& l : view.limits)
    limits.push_back(json{{"key", limit_key(*l.entry)},
                          {"label", l.entry->label},
                          {"window", window_label(l.entry->window)},
                          {"limit", l.entry->limit},
                          {"spend_usd", usd(l.used_nano)},
                          {"reserved_usd", usd(l.reserved_nano)},
                          {"partial", l.unknown_rows > 0}});
  out["machines"] = machines;
  out["total"] = json{{"spend_usd", usd(total_nano)},
                      {"known_rows", known},
                      {"unknown_rows", unknown},
                      {"partial", unknown > 0},
                      {"local_only_usd", usd(lo.cost_nano)}};
  out["limits"] = limits;
  return out;
}

void add_shared_ledger_routes(backend::RouteTable& routes, RouteDeps deps) {
  auto d = std::make_shared<RouteDeps>(std::move(deps));
  auto mu = std::make_shared<std::mutex>();  // one settings writer at a time

  routes.get("/shared-ledger", [d](const Request& req, Response& res) {
    if (!require_live(req, res)) return;
    backend::reply(res, 200, settings_answer(*d));
  });

  routes.post("/shared-ledger", [d, mu](const Request& req, Response& res) {
    if (!require_live(req, res)) return;
    auto body = backend::json_body(req, res);
    if (!body) return;
    std::lock_guard lock(*mu);
    const std::int64_t revision = saved_revision(*d->docs);
    json patch = *body;
    if (auto it = patch.find("expected_revision"); it != patch.end()) {
      if (!it->is_number_integer() || it->get<std::int64_t>() < 0) {
        backend::reply_error(res, 400, "expected_revision must be a whole number of 0 or more.");
        return;
      }
      if (it->get<std::int64_t>() != revision) {
        backend::reply(res, 409,
                       json{{"detail", "The shared ledger settings were changed in another window first (revision " +
                                           std::to_string(revision) + "). Review the current settings and save again."},
                            {"revision", revision}});
        return;
      }
      patch.erase(it);
    }
    // A partial update: members not sent keep their saved values; a member this version does
    // not know is a mistake (a misspelt name would otherwise be dropped without a word).
    json merged = d->ledger->config()->to_json();
    for (const auto& [k, v] : patch.items()) {
      if (!merged.contains(k)) {
        backend::reply_error(res, 400, "Unknown shared ledger setting \"" + k + "\".");
        return;
      }
      merged[k] = v;
    }
    auto cfg = parse_config(merged);
    if (!cfg) {
      backend::reply_error(res, 400, cfg.error());
      return;
    }
    json doc = cfg->to_json();
    doc["revision"] = revision + 1;
    d->docs->put(kSettingsDocument, doc.dump(), d->now_ms());
    d->ledger->configure(*cfg);
    backend::reply(res, 200, settings_answer(*d));
  });

  routes.post("/shared-ledger/secrets/(password|key_passphrase)", [d](const Request& req, Response& res) {
    if (!require_live(req, res)) return;
    auto body = backend::json_body(req, res);
    if (!body) return;
    const char* key = secret_key_for(req.captures.at(0));
    const json v = body->value("value", json());
    bool clean = v.is_string() && !v.get<std::string>().empty() && v.get<std::string>().size() <= 1024;
    if (clean)
      for (unsigned char c : v.get<std::string>()) clean = clean && c >= 0x20 && c != 0x7f;
    if (!clean) {
      backend::reply_error(res, 400, "value must be 1 to 1024 characters without control characters.");
      return;
    }
    if (auto r = d->secrets->put(key, v.get<std::string>()); !r) {
      backend::reply_error(res, 503, r.error());
      return;
    }
    d->ledger->configure(*d->ledger->config());  // connect again with it
    backend::reply(res, 200, json{{"ok", true}, {"secret", secret_state(*d->secrets, key)}});
  });

  routes.del("/shared-ledger/secrets/(password|key_passphrase)", [d](const Request& req, Response& res) {
    if (!require_live(req, res)) return;
    const char* key = secret_key_for(req.captures.at(0));
    if (auto r = d->secrets->erase(key); !r) {
      backend::reply_error(res, 503, r.error());
      return;
    }
    d->ledger->configure(*d->ledger->config());
    backend::reply(res, 200, json{{"ok", true}, {"secret", secret_state(*d->secrets, key)}});
  });

  routes.slow_get("/shared-ledger/spend", [d](const Request& req, Response& res) {
    if (!require_live(req, res)) return;
    const std::int64_t now = d->now_ms();
    const std::int64_t since = d->cycle_start(now);
    auto cfg = d->ledger->config();
    const proxy::Policy policy = d->policy();
    std::vector<const proxy::LimitEntry*> shared;
    for (const proxy::LimitEntry* e : dollar_entries(policy))
      if (cfg->shared_limits.count(limit_key(*e))) shared.push_back(e);
    const SharedLedger::SpendView view = d->ledger->spend(since, shared, now, since);
    backend::reply(res, 200, spend_answer(view, d->ledger->status(), *cfg, d->local_spend(since), since));
  });
}

}  // namespace tarn::shared_ledger
