#include "proxy/cost.hpp"

#include <algorithm>

namespace tarn::proxy {

namespace {
void add(double& sum, bool& partial, bool& priced, std::int64_t tokens, const std::optional<double>& per_million) {
  if (tokens <= 0) return;
  if (!per_million) {
    partial = true;
    return;
  }
  priced = true;
  sum += static_cast<double>(tokens) * *per_million / 1e6;
}
}  // namespace

Cost price_usage(const Usage& usage, const CatalogueModel* model) {
  Cost cost;
  if (!model) return cost;
  double sum = 0;
  bool priced = false;
  add(sum, cost.partial, priced, usage.input, model->prices.input);
  add(sum, cost.partial, priced, usage.output, model->prices.output);
  add(sum, cost.partial, priced, usage.cached_input, model->prices.cached_input);
  add(sum, cost.partial, priced, usage.cache_creation, model->prices.cache_write);
  // Tokens of which none had a price cost something nobody knows: unknown, never $0.
  if (usage.total() > 0 && !priced) return Cost{};
  cost.usd = sum;
  return cost;
}

double reservation_usd(std::int64_t input_tokens, std::int64_t output_tokens, const CatalogueModel* model) {
  if (!model) return 0;
  double sum = 0;
  if (model->prices.input) sum += static_cast<double>(input_tokens) * *model->prices.input / 1e6;
  if (model->prices.output) sum += static_cast<double>(output_tokens) * *model->prices.output / 1e6;
  return sum;
}

Settlement settle_answer(const AnswerFacts& f, const CatalogueModel* model) {
  Settlement out;
  if (f.free_call) {
    // A count answer's token figure is the size of an input, not usage.
    out.cost.usd = 0.0;
    return out;
  }
  out.usage = f.seen;
  if (f.answer_lost && !f.usage_complete) {
    out.estimated = true;  // the provider may have billed what we never saw
    return out;
  }
  const bool success = f.status >= 200 && f.status < 300;
  if (f.generative && success && !f.usage_complete) {
    out.estimated = true;
    if (!f.any_usage) out.usage.input = f.input_estimate;
    out.usage.output = std::max(out.usage.output, f.text_chars / 4);
  }
  if (out.usage.total() == 0 && (f.status >= 400 || (!f.generative && f.read_only))) {
    out.cost.usd = 0.0;
  } else if (out.usage.total() == 0 && !f.generative) {
    // unknown: a billed call whose usage we cannot read
  } else {
    out.cost = price_usage(out.usage, model);
  }
  return out;
}

}  // namespace tarn::proxy
