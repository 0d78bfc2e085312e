#include "proxy/catalogue.hpp"

#include <cmath>
#include <fstream>
#include <sstream>

#include "proxy/model_key.hpp"

namespace tarn::proxy {

namespace {

std::optional<double> price_field(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  double v = it->get<double>();
  if (!std::isfinite(v) || v < 0) return std::nullopt;
  return v;
}

// How strongly a text names an entry: an entry's own id and API id are never taken over by
// another entry's display name or alias, and a canonical id (a pointer to another entry) yields
// to every real name.
enum NameRank { kOwnId = 0, kAlias = 1, kCanonical = 2 };
struct NameOf {
  std::string text;
  NameRank rank;
};

Result<void> add_models(const nlohmann::json& list, const std::string& provider_hint,
                        std::vector<CatalogueModel>& out, std::vector<std::vector<NameOf>>& names) {
  if (!list.is_array()) return fail("catalogue: the models of '" + provider_hint + "' are not a list");
  for (const auto& m : list) {
    if (!m.is_object()) return fail("catalogue: a model entry of '" + provider_hint + "' is not an object");
    CatalogueModel model;
    model.provider = m.contains("provider") && m["provider"].is_string() ? m["provider"].get<std::string>() : provider_hint;
    if (model.provider.empty()) return fail("catalogue: a model entry has no provider");
    if (!m.contains("id") || !m["id"].is_string()) return fail("catalogue: a model entry of '" + model.provider + "' has no text id");
    model.id = m["id"].get<std::string>();
    if (m.contains("apiModelId") && m["apiModelId"].is_string()) model.api_model_id = m["apiModelId"].get<std::string>();
    if (auto c = m.find("costPer1M"); c != m.end() && c->is_object()) {
      model.prices.input = price_field(*c, "input");
      model.prices.output = price_field(*c, "output");
      model.prices.cached_input = price_field(*c, "cachedInput");
      model.prices.cache_write = price_field(*c, "cacheWrite");
    }
    if (auto mo = m.find("maxOutput"); mo != m.end() && mo->is_number_integer() && mo->get<std::int64_t>() > 0)
      model.max_output = mo->get<std::int64_t>();
    std::vector<NameOf> texts{{model.id, kOwnId}};
    if (!model.api_model_id.empty()) texts.push_back({model.api_model_id, kOwnId});
    for (const char* k : {"name", "googleRouteModelId"})
      if (m.contains(k) && m[k].is_string()) texts.push_back({m[k].get<std::string>(), kAlias});
    for (const auto& [key, value] : m.items()) {
      bool alias_list = key == "aliases" || (key.size() > 7 && key.compare(key.size() - 7, 7, "Aliases") == 0);
      if (!alias_list || !value.is_array()) continue;
      for (const auto& a : value)
        if (a.is_string()) texts.push_back({a.get<std::string>(), kAlias});
    }
    // The canonical id names another entry (a UI label's API model): it only stands in for a
    // model the catalogue lists under no other name.
    if (m.contains("canonicalId") && m["canonicalId"].is_string())
      texts.push_back({m["canonicalId"].get<std::string>(), kCanonical});
    out.push_back(std::move(model));
    names.push_back(std::move(texts));
  }
  return {};
}

}  // namespace

Result<Catalogue> Catalogue::load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("catalogue: cannot read " + path.string());
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (doc.is_discarded()) return fail("catalogue: " + path.string() + " is not valid JSON");
  auto cat = from_json(doc);
  if (!cat) return fail(cat.error() + " (" + path.string() + ")");
  return cat;
}

Result<Catalogue> Catalogue::from_json(const nlohmann::json& doc) {
  if (!doc.is_object()) return fail("catalogue: the document is not an object");
  std::vector<CatalogueModel> models;
  std::vector<std::vector<NameOf>> names;
  if (auto p = doc.find("providers"); p != doc.end() && p->is_array()) {
    for (const auto& prov : *p) {
      if (!prov.is_object() || !prov.contains("key") || !prov["key"].is_string()) continue;
      if (auto ms = prov.find("models"); ms != prov.end()) {
        auto r = add_models(*ms, prov["key"].get<std::string>(), models, names);
        if (!r) return fail(r.error());
      }
    }
  }
  if (auto ms = doc.find("models"); ms != doc.end()) {
    if (ms->is_array()) {
      auto r = add_models(*ms, "", models, names);
      if (!r) return fail(r.error());
    } else if (ms->is_object()) {
      for (const auto& [prov, list] : ms->items()) {
        auto r = add_models(list, prov, models, names);
        if (!r) return fail(r.error());
      }
    } else {
      return fail("catalogue: \"models\" is neither a list nor an object");
    }
  }
  if (models.empty()) return fail("catalogue: no model entries");
  Catalogue cat;
  cat.models_ = std::move(models);
  // Within a rank a later entry wins, as in the pages' index; a stronger rank always wins.
  std::unordered_map<std::string, NameRank> rank_of, policy_rank_of;
  auto claim = [](std::unordered_map<std::string, std::size_t>& index, std::unordered_map<std::string, NameRank>& ranks,
                  const std::string& key, NameRank rank, std::size_t i, bool later_wins) {
    auto [it, fresh] = ranks.emplace(key, rank);
    if (!fresh && (rank > it->second || (rank == it->second && !later_wins))) return;
    it->second = rank;
    index[key] = i;
  };
  for (std::size_t i = 0; i < cat.models_.size(); ++i) {
    const std::string prov = catalogue_key(cat.models_[i].provider);
    for (const NameOf& n : names[i]) {
      std::string key = catalogue_key(n.text);
      if (key.empty()) continue;
      claim(cat.index_, rank_of, prov + ":" + key, n.rank, i, true);
      // Dated ids and channel suffixes ("-2024-05-13", "-latest") resolve the way the limits
      // resolve them, so a model the limits know is never unpriced for want of its date.
      claim(cat.policy_index_, policy_rank_of, prov + ":" + policy_model_key(n.text), n.rank, i, false);
      auto [it, fresh] = cat.owner_.emplace(key, prov);
      if (!fresh && it->second != prov) it->second.clear();
    }
  }
  return cat;
}

const CatalogueModel* Catalogue::find(std::string_view provider, std::string_view model_text) const {
  const std::string prov = catalogue_key(provider);
  if (auto it = index_.find(prov + ":" + catalogue_key(model_text)); it != index_.end()) return &models_[it->second];
  auto it = policy_index_.find(prov + ":" + policy_model_key(model_text));
  return it == policy_index_.end() ? nullptr : &models_[it->second];
}

std::optional<std::string> Catalogue::provider_of(std::string_view model_text) const {
  auto it = owner_.find(catalogue_key(model_text));
  if (it == owner_.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

}  // namespace tarn::proxy
