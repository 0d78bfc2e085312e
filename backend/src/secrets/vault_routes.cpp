#include "secrets/vault_routes.hpp"

#include <mutex>
#include <regex>

#include "security/pin_hash.hpp"
#include "system/clock.hpp"
#include "http/route_json.hpp"

namespace tarn::backend {
namespace {

using nlohmann::json;

constexpr const char* kListKey = "vault/credentials";
constexpr std::size_t kMaxCredentials = 64;

bool valid_provider(const std::string& s) {
  static const std::regex re("[a-z0-9][a-z0-9_.-]{0,63}");
  return std::regex_match(s, re);
}

json load_list(DocumentStore& docs) {
  if (auto text = docs.get(kListKey)) {
    json j = json::parse(*text, nullptr, false);
    if (j.is_array()) return j;
  }
  return json::array();
}

// Not even the key's last characters are kept: the fingerprint tells saved keys apart.
json public_view(const json& entry) {
  json out = entry;
  out["masked"] = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2 " + entry.value("fingerprint", std::string()).substr(0, 6);
  return out;
}

bool require_live(const Request& req, Response& res) {
  if (req.mode == Mode::live) return true;
  reply_error(res, 403, "Saved API keys are live-mode only; demo modes never touch real credentials.");
  return false;
}

std::optional<std::string> label_of(const json& body, Response& res) {
  if (!body.contains("label") || body["label"].is_null()) return std::string();
  if (!body["label"].is_string() || body["label"].get<std::string>().size() > 80) {
    reply_error(res, 400, "label must be a string of at most 80 characters");
    return std::nullopt;
  }
  return body["label"].get<std::string>();
}

// The key's value: "secret" (the page's name) or "api_key".
std::optional<std::string> secret_of(const json& body, Response& res, bool required) {
  const char* name = body.contains("secret") ? "secret" : "api_key";
  if (!body.contains(name) || body[name].is_null()) {
    if (required) reply_error(res, 400, "secret is required");
    return std::nullopt;
  }
  if (!body[name].is_string()) {
    reply_error(res, 400, "secret must be a string");
    return std::nullopt;
  }
  auto v = clean_secret_value(body[name].get<std::string>(), 4096);
  if (!v || v->size() < 8) {
    reply_error(res, 400, "secret must be 8 to 4096 characters without spaces or control characters");
    return std::nullopt;
  }
  return v;
}

}  // namespace

std::optional<std::string> clean_secret_value(const std::string& raw, std::size_t max_len) {
  std::size_t b = 0, e = raw.size();
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (b < e && ws(raw[b])) ++b;
  while (e > b && ws(raw[e - 1])) --e;
  std::string v = raw.substr(b, e - b);
  if (v.empty() || v.size() > max_len) return std::nullopt;
  for (unsigned char c : v)
    if (c < 0x21 || c == 0x7f) return std::nullopt;
  return v;
}

void add_vault_routes(RouteTable& routes, DocumentStore& docs, SecretStore& secrets) {
  // One writer at a time: the list document and the secret store change together.
  auto mu = std::make_shared<std::mutex>();

  routes.get("/vault/credentials", [&docs, &secrets](const Request& req, Response& res) {
    const StoreState st = secrets.state();
    json list = json::array();
    if (req.mode == Mode::live)
      for (const auto& e : load_list(docs)) list.push_back(public_view(e));
    reply(res, 200, json{{"mode", to_string(req.mode)},
                         {"credentials", list},
                         {"store", {{"available", st.available}, {"detail", st.detail}}}});
  });

  routes.post("/vault/credentials", [&docs, &secrets, mu](const Request& req, Response& res) {
    if (!require_live(req, res)) return;
    auto body = json_body(req, res);
    if (!body) return;
    const std::string provider =
        body->contains("provider") && (*body)["provider"].is_string() ? (*body)["provider"].get<std::string>() : "";
    if (!valid_provider(provider)) {
      reply_error(res, 400, "provider must be a provider key such as \"openai\"");
      return;
    }
    auto label = label_of(*body, res);
    if (!label) return;
    auto secret = secret_of(*body, res, true);
    if (!secret) return;
    std::lock_guard lock(*mu);
    json list = load_list(docs);
    if (list.size() >= kMaxCredentials) {
      reply_error(res, 409, "At most 64 keys can be saved; remove one first.");
      return;
    }
    const std::string id = random_hex(8);
    if (auto r = secrets.put("vault/" + id, *secret); !r) {
      reply_error(res, 503, r.error());
      return;
    }
    const std::int64_t now = now_ms();
    json entry{{"id", id},
               {"provider", provider},
               {"label", *label},
               {"fingerprint", secret_fingerprint("vault", *secret)},
               {"created_at", now},
               {"updated_at", now}};
    list.push_back(entry);
    docs.put(kListKey, list.dump(), now);
    reply(res, 201, public_view(entry));
  });

  routes.patch("/vault/credentials/([0-9a-f]{16})", [&docs, &secrets, mu](const Request& req, Response& res) {
    if (!require_live(req, res)) return;
    auto body = json_body(req, res);
    if (!body) return;
    auto label = label_of(*body, res);
    if (!label) return;
    std::optional<std::string> secret;
    if (body->contains("secret") || body->contains("api_key")) {
      secret = secret_of(*body, res, true);
      if (!secret) return;
    }
    std::lock_guard lock(*mu);
    json list = load_list(docs);
    for (auto& e : list) {
      if (e.value("id", "") != req.captures[0]) continue;
      if (secret) {
        if (auto r = secrets.put("vault/" + req.captures[0], *secret); !r) {
          reply_error(res, 503, r.error());
          return;
        }
        e["fingerprint"] = secret_fingerprint("vault", *secret);
      }
      if (body->contains("label")) e["label"] = *label;
      e["updated_at"] = now_ms();
      docs.put(kListKey, list.dump(), now_ms());
      reply(res, 200, public_view(e));
      return;
    }
    reply_error(res, 404, "No saved key with that id.");
  });

  routes.del("/vault/credentials/([0-9a-f]{16})", [&docs, &secrets, mu](const Request& req, Response& res) {
    if (!require_live(req, res)) return;
    std::lock_guard lock(*mu);
    json list = load_list(docs);
    json kept = json::array();
    bool found = false;
    for (auto& e : list) {
      if (e.value("id", "") == req.captures[0]) found = true;
      else kept.push_back(e);
    }
    if (!found) {
      reply_error(res, 404, "No saved key with that id.");
      return;
    }
    if (auto r = secrets.erase("vault/" + req.captures[0]); !r) {
      reply_error(res, 503, r.error());
      return;
    }
    docs.put(kListKey, kept.dump(), now_ms());
    reply(res, 200, json{{"ok", true}, {"id", req.captures[0]}});
  });
}

std::optional<std::string> saved_provider_key(DocumentStore& docs, SecretStore& secrets, std::string_view provider) {
  const json list = load_list(docs);
  const json* newest = nullptr;
  for (const json& e : list) {
    if (!e.is_object() || !e.contains("provider") || !e["provider"].is_string() || e["provider"].get<std::string>() != provider)
      continue;
    if (!e.contains("id") || !e["id"].is_string()) continue;
    if (!newest || e.value("updated_at", std::int64_t{0}) >= newest->value("updated_at", std::int64_t{0})) newest = &e;
  }
  if (!newest) return std::nullopt;
  return secrets.get("vault/" + (*newest)["id"].get<std::string>());
}

}  // namespace tarn::backend
