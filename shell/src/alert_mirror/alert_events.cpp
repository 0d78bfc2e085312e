#include "alert_mirror/alert_events.hpp"

#include "json/json.hpp"

namespace tarn::alert_mirror {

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
    if (e.contains("kind") && e["kind"].is_string()) a.kind = e["kind"].get<std::string>();
    a.title = e["title"].get<std::string>();
    if (e.contains("body") && e["body"].is_string()) a.body = e["body"].get<std::string>();
    batch.events.push_back(std::move(a));
  }
  return batch;
}

bool shows_natively(const AlertEvent& event, bool main_window_visible) {
  if (event.kind == "proxy_refusal") return true;
  return !main_window_visible;
}

}  // namespace tarn::alert_mirror
