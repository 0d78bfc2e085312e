// Costs of the file operations that run on the UI thread: one diagnostic line, one
// preference save (atomic, flushed to disk) and one preference load.
#include <benchmark/benchmark.h>

#include "core/document_store.hpp"
#include "core/launch_diagnostics.hpp"
#include "temp_dir.hpp"

namespace tarn::core {
namespace {

json::Value sample_prefs() {
  return json::parse(R"({"gaugeCount":3,"position":{"x":1204,"y":88},"size":{"width":320.5,"height":320.5},
    "slots":[{"id":"spend","visible":true},{"id":"tokens","visible":true},{"id":"limits","visible":false}],
    "opacity":0.85,"locked":false})").value();
}

void BM_AppendLaunchDiagnostic(benchmark::State& state) {
  // Set up outside the loop, so making the folder is not timed. The log keeps growing over the
  // iterations, so what is measured is appending to an existing file.
  testing::TempDir tmp;
  AppDataLocation where{tmp.path(), "dev.example.bench"};
  for (auto _ : state) append_launch_diagnostic(where, "Backend reported healthy on port 8123.");
}
BENCHMARK(BM_AppendLaunchDiagnostic);

void BM_SavePreferenceDocument(benchmark::State& state) {
  testing::TempDir tmp;
  // Parsed once before the loop, which leaves only serialising and writing in the measured time.
  auto value = sample_prefs();
  auto path = tmp / "halo_prefs.json";
  for (auto _ : state) {
    // A failed write could return early and look fast, so it marks the run as an error instead of
    // giving a time.
    if (!write_json_document(path, value)) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_SavePreferenceDocument)->Unit(benchmark::kMicrosecond);

void BM_LoadPreferenceDocument(benchmark::State& state) {
  testing::TempDir tmp;
  auto path = tmp / "halo_prefs.json";
  (void)write_json_document(path, sample_prefs());
  // The file was written before timing began. DoNotOptimize keeps the result in use so that the
  // compiler cannot drop work whose value nobody reads.
  for (auto _ : state) benchmark::DoNotOptimize(read_json_document(path));
}
BENCHMARK(BM_LoadPreferenceDocument)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tarn::core

BENCHMARK_MAIN();
