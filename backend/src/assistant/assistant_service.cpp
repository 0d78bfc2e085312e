#include "assistant/assistant_service.hpp"
#include "system/clock.hpp"

#include <chrono>

#include "assistant/answer_text.hpp"
#include "http/route_json.hpp"

namespace tarn::backend::assistant {

using nlohmann::json;
using Steady = std::chrono::steady_clock;

namespace {

constexpr const char* kCustomDoc = "assistant_custom_provider";
constexpr std::size_t kMaxPrompt = 4000;

// Milliseconds with two decimals: the backend's own share of a local answer is well under one.
double ms_since(Steady::time_point t0) {
  const double us = static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(Steady::now() - t0).count());
  return static_cast<double>(static_cast<std::int64_t>(us / 10.0)) / 100.0;
}

// A text member: absent or null reads as empty; another type is a 400 naming the field.
bool text_field(const json& body, const char* key, std::string& out, Response& res, std::size_t max = 400) {
  out.clear();
  if (!body.contains(key) || body[key].is_null()) return true;
  if (!body[key].is_string()) {
    reply_error(res, 400, std::string(key) + " must be text");
    return false;
  }
  out = body[key].get<std::string>();
  if (out.size() > max) {
    reply_error(res, 400, std::string(key) + " is longer than " + std::to_string(max) + " characters");
    return false;
  }
  return true;
}

void refuse(Response& res, const Refusal& r) {
  json body{{"detail", r.detail}, {"ok", false}};
  if (!r.readiness.empty()) body["readiness"] = r.readiness;
  reply(res, r.status, body);
}

json usage_json(const ModelUsage& u) {
  return {{"input_tokens", u.input_tokens ? json(*u.input_tokens) : json(nullptr)},
          {"output_tokens", u.output_tokens ? json(*u.output_tokens) : json(nullptr)}};
}

std::string what_failed(const Target& t, const HttpResult& r) {
  const auto secs = [](auto d) { return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()); };
  switch (r.failure) {
    case HttpFailure::refused:
      return t.label + " is not reachable (connection refused)" +
             (t.runtime_type == "ollama" ? ". Start it with \"ollama serve\"." : ". Start the server or check its address.");
    case HttpFailure::timeout:
      return t.label + " did not answer in time (Tarn waits " + secs(t.deadlines.connect) + " s to connect, " +
             secs(t.deadlines.stall) + " s between bytes and " + secs(t.deadlines.total) + " s in all).";
    case HttpFailure::too_large: return t.label + " sent an answer larger than Tarn reads.";
    case HttpFailure::cancelled: return "Tarn is stopping; the question was not finished.";
    case HttpFailure::other: return t.label + " could not be reached (" + r.error + ").";
    case HttpFailure::none: break;
  }
  return t.label + " failed.";
}

}  // namespace

ModelOutcome call_model(const Target& target, const ModelPrompt& prompt, const std::atomic<bool>* cancel) {
  ModelOutcome out;
  const auto t0 = Steady::now();
  HttpCall call;
  call.url = target.url;
  call.headers = target.headers;
  call.body = request_body(target.wire, prompt, true);
  call.deadlines = target.deadlines;
  call.cancel = cancel;
  std::optional<AnswerDecoder> decoder;
  std::string head_bytes;  // the start of the body, for an error answer's own text
  call.on_head = [&](int, const std::string& content_type) { decoder.emplace(target.wire, content_type); };
  call.on_data = [&](std::string_view bytes) {
    if (!decoder) decoder.emplace(target.wire, "");
    if (head_bytes.size() < 8192) head_bytes.append(bytes.substr(0, 8192 - head_bytes.size()));
    if (decoder->feed(bytes) && out.first_token_ms < 0) out.first_token_ms = ms_since(t0);
    return true;
  };
  HttpResult result = http_send(call);
  out.total_ms = ms_since(t0);
  out.http_status = result.status;
  if (result.failure != HttpFailure::none) {
    out.status = result.failure == HttpFailure::timeout ? 504 : 502;
    out.detail = what_failed(target, result);
    return out;
  }
  if (!result.blocked.empty() && result.blocked != "error") {
    out.status = result.status == 429 ? 429 : 403;
    std::string why = error_text_from_body(head_bytes);
    out.detail = "Tarn's limits refused the assistant's cloud call" + (why.empty() ? std::string(".") : ": " + why);
    return out;
  }
  if (result.status < 200 || result.status >= 300) {
    std::string why = error_text_from_body(head_bytes);
    out.status = 502;
    out.detail = target.label + " answered HTTP " + std::to_string(result.status) + (why.empty() ? "." : ": " + why);
    return out;
  }
  if (!decoder) decoder.emplace(target.wire, result.content_type);
  if (auto bad = decoder->finish()) {
    out.status = 502;
    out.detail = target.label + " answered in a shape Tarn cannot read (" + *bad + ").";
    return out;
  }
  if (!decoder->inline_error().empty()) {
    out.status = 502;
    out.detail = target.label + " reported an error: " + decoder->inline_error();
    return out;
  }
  out.text = decoder->text();
  out.served_model = decoder->served_model();
  out.usage = decoder->usage();
  if (out.text.find_first_not_of(" \t\r\n") == std::string::npos) {
    out.status = 502;
    out.detail = target.label + " returned an empty answer.";
    return out;
  }
  if (out.first_token_ms < 0) out.first_token_ms = out.total_ms;  // a whole, unstreamed answer
  out.ok = true;
  out.status = 200;
  return out;
}

AssistantService::AssistantService(AssistantDeps deps) : d_(std::move(deps)) {}

std::optional<CustomProvider> AssistantService::saved_custom() {
  if (!d_.docs) return std::nullopt;
  auto doc = d_.docs->get(kCustomDoc);
  if (!doc) return std::nullopt;
  std::string error;
  return CustomProvider::from_json(json::parse(*doc, nullptr, false), error);
}

void AssistantService::remember_cloud(const std::string& provider, int http_status, bool ok) {
  std::lock_guard lock(mu_);
  cloud_seen_[provider] = {{"ok", ok}, {"http_status", http_status}, {"at", now_ms()}};
}

namespace {

// Counts one model call in flight for as long as it lives.
class CallSlot {
 public:
  CallSlot(std::atomic<int>& n, int max) : n_(n), ok_(n.fetch_add(1) < max) {}
  ~CallSlot() { n_.fetch_sub(1); }
  CallSlot(const CallSlot&) = delete;
  CallSlot& operator=(const CallSlot&) = delete;
  bool ok() const { return ok_; }

 private:
  std::atomic<int>& n_;
  bool ok_;
};

}  // namespace

void AssistantService::query(const Request& req, Response& res, bool refine) {
  const auto t0 = Steady::now();
  CallSlot slot(in_flight_, d_.max_in_flight);
  if (!slot.ok())
    return reply(res, 429, {{"ok", false}, {"detail", "The assistant is already answering " + std::to_string(d_.max_in_flight) +
                                                          " questions; ask again when one has finished."}});
  auto body = json_body(req, res);
  if (!body) return;
  std::string prompt, policy, runtime_class, intent, provider, model, runtime_type, base, local_model, key, view;
  if (!text_field(*body, "prompt", prompt, res, kMaxPrompt) || !text_field(*body, "routing_policy", policy, res) ||
      !text_field(*body, "runtime_class", runtime_class, res) || !text_field(*body, "intent", intent, res, 60) ||
      !text_field(*body, "provider", provider, res, 60) || !text_field(*body, "model", model, res, 200) ||
      !text_field(*body, "runtime_type", runtime_type, res, 60) || !text_field(*body, "local_base_url", base, res, 300) ||
      !text_field(*body, "local_model", local_model, res, 200) || !text_field(*body, "local_api_key", key, res, 500) ||
      !text_field(*body, "current_view", view, res, 60))
    return;
  if (prompt.find_first_not_of(" \t\r\n") == std::string::npos) return reply_error(res, 400, "prompt is required");
  if (policy.empty()) policy = runtime_class == "local" ? "local_only" : "cloud_only";
  if (policy != "cloud_only" && policy != "local_only" && policy != "draft_then_refine")
    return reply_error(res, 400, "routing_policy must be one of: cloud_only, local_only, draft_then_refine");
  std::string draft;
  if (refine) {
    if (policy != "draft_then_refine") return reply_error(res, 400, "refine is only for routing_policy draft_then_refine");
    const json ld = body->value("local_draft", json());
    if (ld.is_object() && ld.contains("answer") && ld["answer"].is_string()) draft = ld["answer"].get<std::string>();
    if (draft.find_first_not_of(" \t\r\n") == std::string::npos)
      return reply_error(res, 400, "local_draft with its answer is required to refine");
    if (draft.size() > 6000) draft.resize(6000);
  }
  // draft_then_refine asks the local runtime here and the cloud on refine.
  const bool local = policy == "local_only" || (policy == "draft_then_refine" && !refine);

  std::variant<Target, Refusal> resolved =
      local ? resolve_local(LocalChoice{runtime_type, base, local_model, key.empty() ? std::nullopt : std::optional(key)},
                            saved_custom(), *d_.keys, d_.timeouts)
            : resolve_cloud(CloudChoice{provider, model}, d_.models, *d_.keys, d_.cloud, d_.adc, d_.timeouts);
  if (auto* r = std::get_if<Refusal>(&resolved)) return refuse(res, *r);
  Target target = std::get<Target>(std::move(resolved));
  if (target.model.empty()) {
    // No model chosen for a local runtime: the first one it lists.
    json listed = probe(target);
    if (listed.contains("models") && listed["models"].is_array() && !listed["models"].empty())
      target.model = listed["models"][0].get<std::string>();
    else
      return reply(res, 409, {{"ok", false}, {"detail", target.label + " lists no model; choose or pull one first."}});
  }

  ContextInputs ci;
  ci.mode = std::string(to_string(req.mode));
  ci.stats = d_.stats ? d_.stats(req.mode) : json::object();
  ci.burn = d_.burn ? d_.burn(req.mode) : json::object();
  ci.settings = d_.settings ? d_.settings(req.mode) : json::object();
  if (d_.feed) ci.feed = d_.feed(req.mode);
  ci.request = *body;
  ci.secrets = d_.secrets;
  if (!key.empty()) ci.secrets.push_back(key);
  if (auto k = target.cloud ? d_.keys->key(target.provider) : std::nullopt) ci.secrets.push_back(*k);
  BuiltContext context = build_context(ci);
  const std::string question = scrub(prompt, ci.secrets);
  ModelPrompt mp;
  mp.model = target.model;
  mp.system = system_instructions();
  mp.user = refine ? refine_text(question, intent, view, context.text, scrub(draft, ci.secrets))
                   : question_text(question, intent, view, context.text);
  const double prepared_ms = ms_since(t0);

  ModelOutcome m = call_model(target, mp, d_.stopping);
  if (target.cloud) remember_cloud(target.provider, m.http_status, m.ok);
  if (!m.ok) {
    json err{{"ok", false}, {"detail", m.detail}, {"runtime_type", target.runtime_type}, {"base_url", target.base_url}};
    if (m.status == 403 || m.status == 429) err["blocked"] = true;
    return reply(res, m.status, err);
  }
  const auto sections = split_sections(m.text);
  json answer{{"ok", true},
              {"status", "ok"},
              {"answer", m.text},
              {"raw_answer", m.text},
              {"answer_sections", sections ? json{{"what_im_seeing", sections->what_im_seeing},
                                                  {"why_it_matters", sections->why_it_matters},
                                                  {"recommended_next_step", sections->recommended_next_step}}
                                           : json(nullptr)},
              {"usage", usage_json(m.usage)},
              {"routing_policy", policy},
              {"runtime_class", target.cloud ? "cloud" : "local"},
              {"runtime_type", target.runtime_type},
              {"provider", target.cloud ? json(target.provider) : json(nullptr)},
              {"model", target.model},
              {"served_model", m.served_model.empty() ? json(nullptr) : json(m.served_model)},
              {"base_url", target.base_url},
              {"mode", to_string(req.mode)},
              {"final_lane", refine ? "cloud_refine" : policy == "draft_then_refine" ? "local_draft" : target.cloud ? "cloud" : "local"},
              {"capture_method", target.cloud ? json("assistant_cloud") : json(nullptr)},
              {"latency", {{"total_ms", ms_since(t0)},
                           {"backend_prepare_ms", prepared_ms},
                           {"first_token_ms", m.first_token_ms},
                           {"model_ms", m.total_ms}}},
              {"packet_inspector", {{"wire", target.wire == Wire::ollama_chat ? "ollama_chat"
                                             : target.wire == Wire::anthropic_messages ? "anthropic_messages"
                                             : target.wire == Wire::google_generate ? "google_generate" : "openai_chat"},
                                    {"endpoint", target.url.substr(0, target.url.find('?'))},
                                    {"context_chars", context.text.size()},
                                    {"context_sections", context.sections},
                                    {"context_omitted", context.omitted},
                                    {"prompt_chars", mp.user.size()}}}};
  reply(res, 200, answer);
}

json AssistantService::probe(const Target& t) {
  json out{{"runtime_type", t.runtime_type}, {"base_url", t.base_url}};
  std::string body;
  HttpCall call;
  call.method = "GET";
  call.url = models_url(t);
  for (const std::string& h : t.headers)
    if (h.starts_with("Authorization:")) call.headers.push_back(h);
  call.deadlines = d_.timeouts.probe;
  call.deadlines.total = std::min(call.deadlines.total, std::chrono::milliseconds(4000));
  call.max_answer_bytes = 1u << 20;
  call.cancel = d_.stopping;
  call.on_data = [&](std::string_view b) {
    body.append(b);
    return true;
  };
  const auto t0 = Steady::now();
  HttpResult r = http_send(call);
  out["latency_ms"] = ms_since(t0);
  if (r.failure != HttpFailure::none) {
    out["reachable"] = false;
    out["badge"] = "LOCAL RUNTIME DOWN";
    out["detail"] = what_failed(t, r);
    return out;
  }
  json j = json::parse(body, nullptr, false);
  if (r.status < 200 || r.status >= 300 || j.is_discarded()) {
    out["reachable"] = true;
    out["badge"] = "LOCAL RUNTIME ERROR";
    out["detail"] = t.label + (r.status >= 300 || r.status < 200 ? " answered HTTP " + std::to_string(r.status) + " to its model list."
                                                                 : " answered its model list in a shape Tarn cannot read.");
    return out;
  }
  out["reachable"] = true;
  out["models"] = parse_model_list(j);
  out["badge"] = out["models"].empty() ? "NO LOCAL MODEL" : "LOCAL READY";
  out["detail"] = out["models"].empty() ? t.label + " is running but lists no model." : t.label + " is running.";
  return out;
}

void AssistantService::local_status(const Request& req, Response& res) {
  std::vector<LocalChoice> choices;
  if (auto type = req.param("runtime_type")) choices.push_back({*type, req.param("base_url").value_or(""), "", std::nullopt});
  else choices = {{"ollama", "", "", std::nullopt}, {"openai_compatible", "", "", std::nullopt}};
  json runtimes = json::array();
  for (const LocalChoice& c : choices) {
    auto r = resolve_local(c, saved_custom(), *d_.keys, d_.timeouts);
    if (auto* refusal = std::get_if<Refusal>(&r)) {
      runtimes.push_back({{"runtime_type", c.runtime_type}, {"reachable", false}, {"badge", "LOCAL RUNTIME ERROR"},
                          {"detail", refusal->detail}});
      continue;
    }
    runtimes.push_back(probe(std::get<Target>(r)));
  }
  json out{{"ok", true}, {"runtimes", runtimes}};
  if (runtimes.size() == 1) out.update(runtimes[0]);
  reply(res, 200, out);
}

void AssistantService::provider_status(const Request& req, Response& res) {
  const std::string want_model = req.param("model").value_or("");
  const std::string only = req.param("provider").value_or("");
  json list = json::array();
  for (const char* p : {"openai", "anthropic", "google", "openrouter"}) {
    if (!only.empty() && only != p) continue;
    json e{{"provider", p}, {"default_model", d_.models.default_model(p) ? json(*d_.models.default_model(p)) : json(nullptr)}};
    auto r = resolve_cloud(CloudChoice{p, only == p ? want_model : ""}, d_.models, *d_.keys, d_.cloud, d_.adc, d_.timeouts);
    if (auto* refusal = std::get_if<Refusal>(&r)) {
      e["ready"] = false;
      e["badge"] = refusal->readiness.empty() ? "CLOUD NOT READY" : refusal->readiness;
      e["detail"] = refusal->detail;
      e["refine_badge"] = "CLOUD NOT READY";
    } else {
      std::lock_guard lock(mu_);
      auto seen = cloud_seen_.find(p);
      if (seen == cloud_seen_.end()) {
        // A key is there but nothing has checked it yet.
        e["ready"] = true;
        e["badge"] = "AUTH STATUS UNKNOWN";
        e["detail"] = "A key is set (" + d_.keys->source() + "); it has not been used yet this session.";
      } else if (seen->second["ok"].get<bool>()) {
        e["ready"] = true;
        e["badge"] = "CLOUD RUNTIME";
        e["detail"] = "The last assistant call through the proxy succeeded.";
      } else {
        const int st = seen->second["http_status"].get<int>();
        e["ready"] = st != 401 && st != 403;
        e["badge"] = st == 401 || st == 403 ? "CLOUD NOT READY" : "AUTH STATUS UNKNOWN";
        e["detail"] = "The last assistant call failed" + (st ? " with HTTP " + std::to_string(st) : std::string()) + ".";
      }
      e["last_call"] = seen == cloud_seen_.end() ? json(nullptr) : seen->second;
      e["refine_badge"] = e["ready"].get<bool>() ? "CLOUD REFINE CHECK" : "CLOUD NOT READY";
      e["key_source"] = d_.keys->source();
    }
    list.push_back(e);
  }
  reply(res, 200, {{"ok", true}, {"providers", list}, {"capture_method", "assistant_cloud"},
                   {"proxy_available", !d_.cloud.proxy_base.empty()}, {"key_store", d_.keys->source()}});
}

void AssistantService::test_target(const Target& t, Response& res) {
  CallSlot slot(in_flight_, d_.max_in_flight);
  if (!slot.ok())
    return reply(res, 429, {{"ok", false}, {"detail", "The assistant is busy with other calls; test again shortly."}});
  Target quick = t;
  quick.deadlines = d_.timeouts.probe;
  ModelPrompt mp;
  mp.model = t.model;
  mp.system = "You are a connectivity check.";
  mp.user = "Reply with the single word OK.";
  mp.max_tokens = 16;
  ModelOutcome m = call_model(quick, mp, d_.stopping);
  if (!m.ok) return reply(res, m.status, {{"ok", false}, {"detail", m.detail}, {"runtime_type", t.runtime_type}, {"base_url", t.base_url}});
  reply(res, 200, {{"ok", true}, {"runtime_type", t.runtime_type}, {"base_url", t.base_url}, {"model", t.model},
                   {"served_model", m.served_model.empty() ? json(nullptr) : json(m.served_model)},
                   {"reply", m.text.substr(0, 200)}, {"latency_ms", m.total_ms}, {"first_token_ms", m.first_token_ms}});
}

void AssistantService::runtime_test(const Request& req, Response& res) {
  auto body = json_body(req, res);
  if (!body) return;
  std::string type, base, model, key;
  if (!text_field(*body, "runtime_type", type, res, 60) || !text_field(*body, "base_url", base, res, 300) ||
      !text_field(*body, "model", model, res, 200) || !text_field(*body, "api_key", key, res, 500))
    return;
  auto r = resolve_local(LocalChoice{type, base, model, key.empty() ? std::nullopt : std::optional(key)}, saved_custom(),
                         *d_.keys, d_.timeouts);
  if (auto* refusal = std::get_if<Refusal>(&r)) return refuse(res, *refusal);
  Target t = std::get<Target>(r);
  if (t.model.empty()) {
    json listed = probe(t);
    if (!listed.value("reachable", false)) return reply(res, 502, {{"ok", false}, {"detail", listed["detail"]}});
    if (!listed.contains("models") || listed["models"].empty())
      return reply(res, 409, {{"ok", false}, {"detail", t.label + " lists no model; choose or pull one first."}});
    t.model = listed["models"][0].get<std::string>();
  }
  test_target(t, res);
}

// How often the custom provider was saved; the stored document carries it beside the provider.
std::int64_t AssistantService::custom_revision() {
  if (!d_.docs) return 0;
  auto doc = d_.docs->get(kCustomDoc);
  if (!doc) return 0;
  const json j = json::parse(*doc, nullptr, false);
  return j.is_object() && j.contains("revision") && j["revision"].is_number_integer() ? j["revision"].get<std::int64_t>() : 0;
}

void AssistantService::get_custom(const Request&, Response& res) {
  auto c = saved_custom();
  reply(res, 200, {{"ok", true}, {"configured", c.has_value()}, {"provider", c ? c->to_json() : json(nullptr)},
                   {"revision", custom_revision()}, {"key_present", d_.keys->key("custom").has_value()},
                   {"key_source", d_.keys->source()}, {"key_variable", "TARN_ASSISTANT_CUSTOM_API_KEY"}});
}

// A save may name the revision its form was filled from; one filled before another window saved
// would undo that save, so it is refused and nothing is written.
void AssistantService::save_custom(const Request& req, Response& res) {
  auto body = json_body(req, res);
  if (!body) return;
  std::optional<std::int64_t> expected;
  if (body->contains("expected_revision")) {
    const json& e = (*body)["expected_revision"];
    if (!e.is_number_integer() || e.get<std::int64_t>() < 0)
      return reply_error(res, 400, "expected_revision must be a non-negative integer");
    expected = e.get<std::int64_t>();
    body->erase("expected_revision");
  }
  std::string error;
  auto c = CustomProvider::from_json(*body, error);
  if (!c) return reply_error(res, 400, error);
  std::lock_guard lock(custom_mu_);
  const std::int64_t current = custom_revision();
  if (expected && *expected != current)
    return reply(res, 409, {{"ok", false},
                            {"revision", current},
                            {"detail", "The custom provider was changed in another window first (revision " +
                                           std::to_string(current) + "). Nothing was saved; review the current settings."}});
  json stored = c->to_json();
  stored["revision"] = current + 1;
  d_.docs->put(kCustomDoc, stored.dump(), now_ms());
  reply(res, 200, {{"ok", true}, {"configured", true}, {"provider", c->to_json()}, {"revision", current + 1}});
}

void AssistantService::test_custom(const Request& req, Response& res) {
  std::optional<CustomProvider> c;
  if (!req.body.empty()) {
    auto body = json_body(req, res);
    if (!body) return;
    if (!body->empty()) {
      std::string error;
      c = CustomProvider::from_json(*body, error);
      if (!c) return reply_error(res, 400, error);
    }
  }
  if (!c) c = saved_custom();
  if (!c) return reply(res, 409, {{"ok", false}, {"detail", "No custom provider is saved yet; save one first."}});
  auto r = resolve_local(LocalChoice{"custom", "", "", std::nullopt}, c, *d_.keys, d_.timeouts);
  if (auto* refusal = std::get_if<Refusal>(&r)) return refuse(res, *refusal);
  test_target(std::get<Target>(r), res);
}

void add_assistant_routes(RouteTable& routes, AssistantService& s) {
  routes.slow_post("/assistant/query", [&s](const Request& q, Response& r) { s.query(q, r, false); });
  routes.slow_post("/assistant/query/refine", [&s](const Request& q, Response& r) { s.query(q, r, true); });
  routes.get("/assistant/provider-status", [&s](const Request& q, Response& r) { s.provider_status(q, r); });
  routes.slow_get("/assistant/local/status", [&s](const Request& q, Response& r) { s.local_status(q, r); });
  routes.slow_post("/assistant/runtime/test", [&s](const Request& q, Response& r) { s.runtime_test(q, r); });
  routes.get("/assistant/custom-provider", [&s](const Request& q, Response& r) { s.get_custom(q, r); });
  routes.post("/assistant/custom-provider", [&s](const Request& q, Response& r) { s.save_custom(q, r); });
  routes.slow_post("/assistant/custom-provider/test", [&s](const Request& q, Response& r) { s.test_custom(q, r); });
}

}  // namespace tarn::backend::assistant
