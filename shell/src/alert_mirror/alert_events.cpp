#include "alert_mirror/alert_events.hpp"

namespace tarn::alert_mirror {

namespace {

std::string text_of(const json::Value& e, const char* key) {
  return e.contains(key) && e[key].is_string() ? e[key].get<std::string>() : std::string();
}

}  // namespace

Result<AlertBatch> parse_alert_batch(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return fail("native alerts answer is not JSON: " + parsed.error());
  const json::Value& v = *parsed;
  if (!v.is_object() || !v.contains("events") || !v["events"].is_array()) return fail("native alerts answer has no events");
  AlertBatch batch;
  if (v.contains("latest") && v["latest"].is_number_integer()) batch.latest = v["latest"].get<std::int64_t>();
  for (const auto& e : v["events"]) {
    if (!e.is_object() || !e.contains("id") || !e["id"].is_number_integer() || !e.contains("title") || !e["title"].is_string())
      continue;
    AlertEvent a;
    a.id = e["id"].get<std::int64_t>();
    if (e.contains("ts") && e["ts"].is_number_integer()) a.ts = e["ts"].get<std::int64_t>();
    a.kind = text_of(e, "kind");
    a.source = text_of(e, "source");
    a.key = text_of(e, "key");
    a.level = text_of(e, "level");
    a.title = e["title"].get<std::string>();
    a.body = text_of(e, "body");
    for (const char* k : {"spend", "spend_partial", "threshold"})
      if (e.contains(k)) a.figures[k] = e[k];
    batch.events.push_back(std::move(a));
  }
  return batch;
}

json::Value posted_payload(const AlertEvent& event, const json::Value& status, const json::Value& main_visible) {
  json::Value out{{"key", event.key},   {"kind", event.kind},     {"source", event.source}, {"level", event.level},
                  {"title", event.title}, {"body", event.body},   {"status", status.value("status", json::Value())},
                  {"ok", status.value("ok", false)}, {"mainWindowVisible", main_visible}};
  for (const char* k : {"spend", "spend_partial", "threshold"})
    if (event.figures.contains(k)) out[k] = event.figures[k];
  return out;
}

}  // namespace tarn::alert_mirror
