#pragma once
// Model identity for limit scopes: dated, preview and "-latest" aliases of one model must land
// on the same scope, or a dated alias could slip past a limit set on the plain name.
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace tarn::backend {

std::string normalise_model(std::string_view model);

// Which providers offer a model, by normalised name or id, built from the shared catalogue.
class ModelProviderTable {
 public:
  void add(std::string_view model, std::string_view provider);
  // Empty when the model is not known.
  std::set<std::string> providers_of(std::string_view model) const;
  std::size_t size() const { return table_.size(); }

  // Reads the catalogue document: every model entry's "id", "apiModelId", "aliases" and
  // "routingAliases" map to its "provider".
  static Result<ModelProviderTable> from_catalogue(const nlohmann::json& catalogue);

 private:
  std::map<std::string, std::set<std::string>> table_;
};

}  // namespace tarn::backend
