// Cost of answering a page request from this build's table (Brotli decode included).
#include <benchmark/benchmark.h>

#include "assets/asset_table.hpp"

namespace tarn::assets {
namespace {

const EmbeddedAsset* largest() {
  const EmbeddedAsset* best = nullptr;
  for (const auto& a : embedded_assets()) {
    if (!best || a.size > best->size) best = &a;
  }
  return best;
}

void BM_ServeDashboardRoute(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(serve_asset(embedded_assets(), "/limits"));
}
BENCHMARK(BM_ServeDashboardRoute)->Unit(benchmark::kMicrosecond);

void BM_ServeLargestFile(benchmark::State& state) {
  const auto* asset = largest();
  if (asset == nullptr) {
    state.SkipWithError("no pages embedded");
    return;
  }
  state.SetLabel(std::string(asset->path) + " " + std::to_string(asset->size) + " bytes");
  for (auto _ : state) benchmark::DoNotOptimize(serve_asset(embedded_assets(), asset->path));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * asset->size));
}
BENCHMARK(BM_ServeLargestFile)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tarn::assets

BENCHMARK_MAIN();
