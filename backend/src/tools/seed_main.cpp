// Writes generated, deterministic usage rows into a tarn-backend database (migrating it
// first): tarn-backend-seed --db-path FILE --rows N [--days D] [--mode live|showcase|sandbox]
// [--seed S]. Rows spread evenly over the last D days up to now; every tenth has no known cost.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "storage/schema.hpp"
#include "storage/usage_store.hpp"

using namespace tarn::backend;

// Exit status is 2 for bad arguments, 1 when the database work throws and 0 when the requested
// rows are committed.
int main(int argc, char** argv) {
  std::string db_path;
  long long rows = 0, days = 30;
  unsigned seed = 1;
  Mode mode = Mode::live;
  // Arguments are taken as flag and value pairs, hence the step of two.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--db-path") db_path = v;
    else if (k == "--rows") rows = std::atoll(v.c_str());
    else if (k == "--days") days = std::atoll(v.c_str());
    else if (k == "--seed") seed = static_cast<unsigned>(std::atoll(v.c_str()));
    else if (k == "--mode" && parse_mode(v)) mode = *parse_mode(v);
    else {
      // A --mode value that parse_mode does not accept also lands here, so the message then names
      // --mode and not the value.
      std::fprintf(stderr, "tarn-backend-seed: unknown argument %s\n", k.c_str());
      return 2;
    }
  }
  if (db_path.empty() || rows < 0 || days < 1) {
    std::fprintf(stderr, "usage: tarn-backend-seed --db-path FILE --rows N [--days D] [--mode M] [--seed S]\n");
    return 2;
  }
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
  const std::int64_t span = days * 86'400'000LL;
  const char* providers[] = {"openai", "anthropic", "google", "mistral"};
  const char* models[] = {"gpt-4o", "claude-sonnet-4", "gemini-2.5-pro", "mistral-large"};
  // The same seed gives the same draws, so adding, removing or reordering an rng() call below
  // changes the data of a given seed. The row times still follow the clock.
  std::mt19937 rng(seed);
  try {
    Database db(db_path);
    migrate(db);
    std::vector<UsageRow> batch;
    for (long long i = 0; i < rows; ++i) {
      UsageRow r;
      // With 3 rows over 1 day the offsets from the start are 0, 43,200,000 and 86,400,000 ms, so
      // the last row falls exactly on now. A single row would divide by zero and is put at now
      // instead.
      r.time_ms = now - span + (rows > 1 ? span * i / (rows - 1) : span);
      r.mode = mode;
      const int p = static_cast<int>(rng() % 4);
      r.provider = providers[p];
      r.model = models[p];
      if (rng() % 5 == 0) r.project = "apollo";
      r.input_tokens = 200 + rng() % 4000;
      r.output_tokens = 50 + rng() % 1500;
      r.cached_input_tokens = rng() % 3 == 0 ? rng() % 1000 : 0;
      // Tokens are priced per million, 3 for input and 15 for output: 1000 in and 200 out give
      // 6000 / 1,000,000 = 0.006. Rows 9, 19, 29 and so on leave the cost unset.
      if (i % 10 != 9) r.cost_usd = static_cast<double>(r.input_tokens * 3 + r.output_tokens * 15) / 1'000'000.0;
      r.latency_ms = 150 + rng() % 2500;
      r.status = 200;
      r.endpoint = "/proxy/" + r.provider;
      batch.push_back(std::move(r));
      // The second condition writes the remainder: 45,000 rows go in as 20,000, 20,000 and 5,000.
      // Batches committed before a failure stay in the database.
      if (batch.size() == 20'000 || i + 1 == rows) {
        Transaction tx(db);
        insert_usage_rows(db, batch);
        tx.commit();
        batch.clear();
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarn-backend-seed: %s\n", e.what());
    return 1;
  }
  std::printf("tarn-backend-seed: %lld rows written to %s\n", rows, db_path.c_str());
  return 0;
}
