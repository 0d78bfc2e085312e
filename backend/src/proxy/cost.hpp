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

// What is known about an answer when it ends.
struct AnswerFacts {
  Usage seen;                      // usage as the provider reported it (maybe partly)
  bool usage_complete = false;     // the final usage arrived
  bool any_usage = false;
  std::int64_t text_chars = 0;     // generated text seen in a stream
  std::int64_t input_estimate = 0; // tokens, from the request size
  bool generative = false;         // the request named a model
  bool free_call = false;          // token counting or a model listing: never billed
  bool read_only = false;          // GET, DELETE or HEAD
  int status = 0;
  bool answer_lost = false;        // sent, but the answer never (fully) came back
};

struct Settlement {
  Usage usage;
  Cost cost;
  bool estimated = false;
};

// The row's tokens and cost: a refusal or a listing costs nothing; a call whose usage cannot
// be read is unknown, never zero; a generation whose final usage never arrived keeps what was
// seen, fills the gaps (input from the request size, output at 4 characters a token) and is
// an estimate.
Settlement settle_answer(const AnswerFacts& facts, const CatalogueModel* model);

}  // namespace tarn::proxy
