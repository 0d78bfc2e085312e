#include "settings/model_names.hpp"

#include <algorithm>
#include <cctype>
#include <regex>

#include "base/text.hpp"

namespace tarn::backend {
namespace {

bool is_blank(unsigned char c) { return std::isspace(c) != 0; }

}  // namespace

std::string normalise_model(std::string_view model) {
  std::size_t b = 0, e = model.size();
  while (b < e && is_blank(static_cast<unsigned char>(model[b]))) ++b;
  while (e > b && is_blank(static_cast<unsigned char>(model[e - 1]))) --e;
  std::string s = text::ascii_lower(model.substr(b, e - b));
  if (s.rfind("models/", 0) == 0) s.erase(0, 7);
  // One trailing marker: preview (with optional date digits), -latest/-stable/-exp (with an
  // optional number), an ISO date, or a 4 to 8 digit date (with optional suffix digits).
  static const std::regex kSuffix(
      R"(([-_. ]?preview([-_.]?\d+)*|-(latest|stable|exp)(-?\d+)?|-\d{4}-\d{2}-\d{2}|-\d{4,8}(-\d+)?)$)");
  s = std::regex_replace(s, kSuffix, "");
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '.' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) c = '-';
    if (c == '_' || is_blank(static_cast<unsigned char>(c))) c = '-';
    if (c == '-' && (out.empty() || out.back() == '-')) continue;
    out.push_back(c);
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

void ModelProviderTable::add(std::string_view model, std::string_view provider) {
  const std::string key = normalise_model(model);
  if (!key.empty() && !provider.empty()) table_[key].insert(std::string(provider));
}

std::set<std::string> ModelProviderTable::providers_of(std::string_view model) const {
  const auto it = table_.find(normalise_model(model));
  return it == table_.end() ? std::set<std::string>{} : it->second;
}

Result<ModelProviderTable> ModelProviderTable::from_catalogue(const nlohmann::json& catalogue) {
  if (!catalogue.is_object() || !catalogue.contains("models") || !catalogue["models"].is_array()) {
    return fail("catalogue: \"models\" is not a list");
  }
  ModelProviderTable t;
  for (const auto& m : catalogue["models"]) {
    if (!m.is_object() || !m.contains("provider") || !m["provider"].is_string()) continue;
    const std::string provider = m["provider"].get<std::string>();
    for (const char* k : {"id", "apiModelId"}) {
      if (m.contains(k) && m[k].is_string()) t.add(m[k].get<std::string>(), provider);
    }
    for (const char* k : {"aliases", "routingAliases"}) {
      if (!m.contains(k) || !m[k].is_array()) continue;
      for (const auto& a : m[k]) {
        if (a.is_string()) t.add(a.get<std::string>(), provider);
      }
    }
  }
  return t;
}

}  // namespace tarn::backend
