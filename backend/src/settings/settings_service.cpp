#include "settings/settings_service.hpp"

#include "system/clock.hpp"
#include "settings/kill_switches.hpp"
#include "settings/settings_update.hpp"

namespace tarn::backend {
namespace {

using nlohmann::json;

std::string key_of(Mode m) { return "settings/" + std::string(to_string(m)); }

json violations_json(const std::vector<Violation>& vs) {
  json a = json::array();
  for (const auto& v : vs) a.push_back(to_json(v));
  return a;
}

}  // namespace

SettingsService::SettingsService(DocumentStore& docs, ModelProviderTable models, PinService& pins, TerminalFeed& feed,
                                 SettingsSealer* sealer)
    : docs_(docs), models_(std::move(models)), pins_(pins), feed_(feed), sealer_(sealer) {
  std::lock_guard lock(mu_);
  for (Mode m : {Mode::live, Mode::showcase, Mode::sandbox}) {
    json& slot = stored_[static_cast<int>(m)];
    slot = json::object();
    if (auto text = docs_.get(key_of(m))) {
      auto j = json::parse(*text, nullptr, false);
      if (j.is_object()) slot = sealer_ ? sealer_->open(m, j) : std::move(j);
    }
    if (sealer_ && sealer_->holds_clear(m)) move_clear_secrets(m, now_ms());
  }
  rebuild_proxy_settings();
}

// An older database keeps alert addresses that are secrets in the clear: they move into the
// Secret Service, and no copy of the old document stays in the database's files. Without a
// Secret Service they stay where they are (never lost) until a start that has one.
void SettingsService::move_clear_secrets(Mode mode, std::int64_t now_ms) {
  auto sealed = sealer_->seal(mode, stored_[static_cast<int>(mode)]);
  if (!sealed || sealer_->holds_clear(mode)) {
    feed_.post(mode, json{{"level", "warning"},
                          {"kind", "secrets_in_database"},
                          {"message", "Alert webhook addresses are still kept in tarn.db: no Secret Service is running. "
                                      "They move into the desktop keyring at the next start with one."}});
    return;
  }
  docs_.put(key_of(mode), sealed->dump(), now_ms);
  docs_.forget_old_versions();
}

json SettingsService::get(Mode mode) {
  std::lock_guard lock(mu_);
  json& stored = stored_[static_cast<int>(mode)];
  if (sealer_) sealer_->refill(mode, stored);
  return settings_view(stored);
}

HttpOutcome SettingsService::update(Mode mode, const json& body, std::int64_t now_ms) {
  std::lock_guard lock(mu_);
  json& stored = stored_[static_cast<int>(mode)];
  // Scoped switches change per key; the merged maps then go through the ordinary checks.
  const KillSwitchMerge switches = merge_kill_switches(settings_view(stored), body);
  if (switches.status != 200) return {switches.status, json{{"detail", switches.detail}}};
  SettingsUpdatePlan plan = plan_settings_update(stored, switches.body, models_);
  if (plan.status != 200) {
    json answer{{"detail", plan.detail}};
    if (!plan.violations.empty()) answer["violations"] = violations_json(plan.violations);
    if (plan.status == 409) answer["limits_revision"] = settings_view(stored)["limits_revision"];
    return {plan.status, answer};
  }
  // Every kill switch, global or scoped, is behind the Master PIN once one is set.
  if ((plan.kill_switch_change || switches.scoped_change) && pins_.pin_set()) {
    if (!plan.pin) return {403, json{{"detail", "The Master PIN is required to change the kill switch."}}};
    const PinOutcome o = pins_.verify(*plan.pin, now_ms);
    if (o.status != 200) {
      json answer{{"detail", o.detail}};
      if (o.status == 429) answer["locked_seconds"] = o.locked_seconds;
      return {o.status, answer};
    }
  }
  // Stored before it is answered: a crash after the answer cannot lose the change. Secrets
  // among the settings go to the Secret Service; without one a new secret is refused.
  if (sealer_) {
    const bool held_clear = sealer_->holds_clear(mode);
    auto sealed = sealer_->seal(mode, plan.next);
    if (!sealed) return {503, json{{"detail", sealed.error()}}};
    docs_.put(key_of(mode), sealed->dump(), now_ms);
    if (held_clear && !sealer_->holds_clear(mode)) docs_.forget_old_versions();
  } else {
    docs_.put(key_of(mode), plan.next.dump(), now_ms);
  }
  stored = std::move(plan.next);
  if (mode == Mode::live) rebuild_proxy_settings();
  if (plan.kill_switch_change) {
    const bool on = stored["kill_switch_active"] == true;
    feed_.post(mode, json{{"level", on ? "warning" : "info"},
                          {"kind", "kill_switch"},
                          {"message", on ? "Global kill switch engaged: all outbound API proxy traffic is blocked."
                                         : "Global kill switch released."}});
  }
  for (const json& line : switches.feed_lines) feed_.post(mode, line);
  if (plan.limits_changed) {
    feed_.post(mode, json{{"level", "info"},
                          {"kind", "limits_saved"},
                          {"message", "Limits saved (revision " + stored["limits_revision"].dump() + ")."}});
  } else if (!plan.changed_keys.empty() && !plan.kill_switch_change && !switches.scoped_change) {
    std::string keys;
    for (const auto& k : plan.changed_keys) keys += (keys.empty() ? "" : ", ") + k;
    feed_.post(mode, json{{"level", "info"}, {"kind", "settings_saved"}, {"message", "Settings saved: " + keys + "."}});
  }
  return {200, settings_view(stored)};
}

std::shared_ptr<const proxy::ProxySettings> SettingsService::proxy_settings() {
  std::lock_guard lock(proxy_mu_);
  return proxy_;
}

void SettingsService::rebuild_proxy_settings() {
  const json v = settings_view(stored_[static_cast<int>(Mode::live)]);
  auto s = std::make_shared<proxy::ProxySettings>();
  s->revision = ++proxy_revision_;
  s->enforced_limits_v1 = v["enforced_limits_v1"];
  s->kill_switch_active = v["kill_switch_active"] == true;
  s->provider_killswitches = v["provider_killswitches"];
  s->model_killswitches = v["model_killswitches"];
  s->project_killswitches = v["project_killswitches"];
  s->budget_enforcement_enabled = v["budget_enforcement_enabled"] == true;
  s->budget_limit = v["budget_limit"].is_number() ? v["budget_limit"].get<double>() : 0;
  s->warning_limit = v["warning_limit"].is_number() ? v["warning_limit"].get<double>() : 0;
  const json& rec = v["background_recording"];
  s->api_recording_enabled = !(rec.is_object() && ((rec.contains("enabled") && rec["enabled"] == false) ||
                                                   (rec.contains("api_enabled") && rec["api_enabled"] == false)));
  std::lock_guard lock(proxy_mu_);
  proxy_ = std::move(s);
}

}  // namespace tarn::backend
