#include "proxy/admission.hpp"

#include <cmath>
#include <cstdio>

#include "proxy/cost.hpp"
#include "proxy/model_key.hpp"

namespace tarn::proxy {

namespace {

constexpr std::int64_t kDefaultOutputCeiling = 4096;

std::string dollars(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "$%.2f", v);
  if (v > 0 && v < 0.01) std::snprintf(buf, sizeof buf, "$%.4f", v);
  return buf;
}

std::string count(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

std::string window_phrase(Window w) {
  switch (w) {
    case Window::hourly: return "the last 60 minutes";
    case Window::daily: return "the last 24 hours";
    case Window::monthly: return "the last 30 days";
    case Window::cycle: return "the current Tarn month";
    case Window::minute: return "the last minute";
  }
  return "";
}

}  // namespace

Reservation reservation_for(const RequestInfo& info, const CatalogueModel* model) {
  Reservation r;
  if (free_endpoint(info.endpoint)) {
    r.free = true;
    return r;
  }
  std::int64_t out = info.max_output ? *info.max_output
                     : model && model->max_output ? *model->max_output
                                                  : kDefaultOutputCeiling;
  r.usd = reservation_usd(info.input_estimate, out, model);
  r.tokens = info.input_estimate + info.max_output.value_or(0);
  // A request that names no model (listings, file and batch management) is not a generation.
  r.priced = info.model.empty() || (model && model->prices.input && model->prices.output);
  return r;
}

std::string block_text(const Block& b, std::string_view model) {
  const LimitEntry& e = *b.entry;
  if (e.unit == Unit::dollars && b.unpriced)
    return "Tarn blocked this request: the price of " + std::string(model) + " is unknown, so the " + e.label + " " +
           std::string(window_name(e.window)) + " budget limit of " + dollars(e.limit) +
           " cannot be enforced for it. Add its price to the model catalogue or turn the limit off.";
  if (e.unit == Unit::dollars) {
    const bool reached = b.used >= e.limit - 1e-9;
    if (e.window == Window::cycle && reached)
      return "Current Tarn month spend reached " + dollars(b.used) + " of the " + dollars(e.limit) +
             " enforced limit. All outbound API proxy traffic is blocked.";
    std::string head = "Tarn blocked this request: " + e.label + " " + std::string(window_name(e.window)) +
                       " budget limit of " + dollars(e.limit);
    if (reached) return head + " is reached (" + dollars(b.used) + " spent in " + window_phrase(e.window) + ").";
    return head + " would be exceeded (" + dollars(b.used) + " spent in " + window_phrase(e.window) + ", " +
           dollars(b.reserved) + " reserved by requests in flight, up to " + dollars(b.own) + " for this request).";
  }
  if (e.unit == Unit::rpm)
    return "Tarn blocked this request: " + e.label + " rpm limit of " + count(e.limit) +
           " requests per minute is reached (" + count(b.used) + " in the last minute).";
  return "Tarn blocked this request: " + e.label + " tpm limit of " + count(e.limit) +
         " tokens per minute would be exceeded (" + count(b.used) + " used in the last minute, " + count(b.reserved) +
         " reserved in flight, up to " + count(b.own) + " for this request).";
}

Decision decide(const AdmissionInput& in) {
  Decision d;
  d.scope = in.scope;
  d.model = in.catalogue->find(in.scope.provider, in.scope.model);
  if (std::string kill = kill_switch_reason(*in.policy, in.scope); !kill.empty()) {
    // Kill switches are not limits: no flight rule softens them.
    d.reason = std::move(kill);
    d.refusal = RefusalKind::kill_switch;
    d.refused = RefusedFor{RefusalKind::kill_switch, kill_switch_scope(*in.policy, in.scope), "", 0, true};
    return d;
  }
  const FlightMode mode = in.policy->flight.mode;
  Ledger::Admission a = in.ledger->admit(*in.policy, in.scope, reservation_for(*in.info, d.model), in.now_ms,
                                         in.cycle_start_ms, mode == FlightMode::observe);
  if (!a.block) {
    d.forward = true;
    d.ticket = a.ticket;
    return d;
  }
  d.reason = block_text(*a.block, in.scope.model);
  d.retry_after_s = a.block->retry_after_s;
  d.refusal = a.block->entry->unit == Unit::dollars ? RefusalKind::budget : RefusalKind::rate_limit;
  {
    const LimitEntry& e = *a.block->entry;
    d.refused = RefusedFor{d.refusal, e.label, e.window == Window::cycle ? "cycle" : std::string(window_name(e.window)),
                           e.limit, a.block->used >= e.limit - 1e-9};
  }
  if (mode == FlightMode::observe) {
    d.forward = true;
    d.ticket = a.ticket;
    d.observed = true;
    d.flight = FlightEvent::observed;
    return d;
  }
  if (mode != FlightMode::reroute) return d;

  // One same-provider rewrite, then standard enforcement wins.
  const FlightRules& fr = in.policy->flight;
  std::string fallback;
  if (auto it = fr.provider_fallback.find(in.scope.provider); it != fr.provider_fallback.end()) fallback = it->second;
  else if (!fr.fallback_model.empty() && in.catalogue->provider_of(fr.fallback_model) == in.scope.provider)
    fallback = fr.fallback_model;
  d.flight = FlightEvent::reroute_failed;
  if (fallback.empty() || policy_model_key(fallback) == in.scope.model_key) {
    d.flight_status = "failed_no_fallback";
    return d;
  }
  if (!in.model_rewritable) {
    d.flight_status = "failed_not_rewritable";
    return d;
  }
  RequestScope alt = in.scope;
  alt.model = fallback;
  alt.model_key = policy_model_key(fallback);
  const CatalogueModel* alt_model = in.catalogue->find(alt.provider, alt.model);
  if (std::string kill = kill_switch_reason(*in.policy, alt); !kill.empty()) {
    d.flight_status = "failed_fallback_blocked";
    return d;
  }
  Ledger::Admission b = in.ledger->admit(*in.policy, alt, reservation_for(*in.info, alt_model), in.now_ms,
                                         in.cycle_start_ms, false);
  if (b.block) {
    d.flight_status = "failed_fallback_blocked";
    return d;
  }
  d.forward = true;
  d.rerouted = true;
  d.scope = alt;
  d.model = alt_model;
  d.ticket = b.ticket;
  d.flight = FlightEvent::reroute_executed;
  d.flight_status = "executed";
  d.reason = "Rerouted from " + in.scope.model + " to " + fallback + ": " + d.reason;
  return d;
}

}  // namespace tarn::proxy
