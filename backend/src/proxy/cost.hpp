#pragma once
// What a request cost, from its usage and the catalogue's prices.
#include <optional>

#include "proxy/catalogue.hpp"
#include "proxy/usage.hpp"

namespace tarn::proxy {

struct Cost {
  std::optional<double> usd;  // unknown when the model is not in the catalogue
  bool partial = false;       // some tokens had no price: usd is a floor
};

// A token class with tokens but no price makes the cost partial, never silently complete.
Cost price_usage(const Usage& usage, const CatalogueModel* model);

// Worst case for admission: `input_tokens` at the input price plus `output_tokens` at the
// output price; 0 when the model or a price is unknown.
double reservation_usd(std::int64_t input_tokens, std::int64_t output_tokens, const CatalogueModel* model);

}  // namespace tarn::proxy
