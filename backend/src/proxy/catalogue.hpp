#pragma once
// Prices and output ceilings from the shared catalogue file, looked up by (provider, model
// text) with the catalogue's key normalisation.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace tarn::proxy {

// US dollars per million tokens; a missing price stays missing.
struct Prices {
  std::optional<double> input;
  std::optional<double> output;
  std::optional<double> cached_input;
  std::optional<double> cache_write;
};

struct CatalogueModel {
  std::string provider;
  std::string id;
  std::string api_model_id;
  Prices prices;
  std::optional<std::int64_t> max_output;
};

class Catalogue {
 public:
  static Result<Catalogue> load(const std::filesystem::path& path);
  // Accepts {"providers": [{"key", "models": [...]}, ...]}, {"models": [{"provider", ...}]}
  // or {"models": {"<provider>": [...]}}.
  static Result<Catalogue> from_json(const nlohmann::json& doc);

  const CatalogueModel* find(std::string_view provider, std::string_view model_text) const;
  // The provider key a model text belongs to when exactly one provider lists it.
  std::optional<std::string> provider_of(std::string_view model_text) const;
  std::size_t size() const { return models_.size(); }

 private:
  std::unordered_map<std::string, std::size_t> index_;         // "provider:key" -> model
  std::unordered_map<std::string, std::size_t> policy_index_;  // "provider:policy key" -> model
  std::unordered_map<std::string, std::string> owner_;         // key -> provider, "" when several
  std::vector<CatalogueModel> models_;
};

}  // namespace tarn::proxy
