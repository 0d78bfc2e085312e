// Seeded random and damaged documents through the record decoders and the stores: no crash,
// every rejection is a text, a decoded record survives a save and load unchanged, and a
// failed load leaves the file as it was.
#include <gtest/gtest.h>

#include "prefs/cockpit.hpp"
#include "prefs/halo_ghost.hpp"
#include "prefs_fixture.hpp"
#include "random_json.hpp"

namespace tarn::prefs {
namespace {

using testing_json::RandomJson;

// Decodes the text as T; a success must survive the store's write and read unchanged.
template <typename T, typename Save, typename Load>
bool check_document(const std::string& text, const DataDirResolver& dir, const std::filesystem::path& path, Save save,
                    Load load) {
  // Files are checked for UTF-8 before parsing; page arguments always are UTF-8.
  auto doc = json::is_valid_utf8(text) ? json::parse_document(text) : Result<json::Document>(fail("not UTF-8"));
  auto decoded = doc ? json::decode<T>(*doc) : Result<T>(fail(doc.error()));
  if (doc) {
    // The same value from a command argument has no source text; its verdict must agree.
    EXPECT_EQ(decoded.ok(), json::decode<T>(doc->value).ok()) << text;
  }
  if (!decoded) {
    EXPECT_FALSE(decoded.error().empty());
    testing::write_file(path.string(), text);
    auto loaded = load(dir);
    EXPECT_FALSE(loaded.ok()) << text;
    EXPECT_EQ(testing::read_file(path.string()), text);
    return false;
  }
  EXPECT_TRUE(save(dir, *decoded).ok());
  auto loaded = load(dir);
  EXPECT_TRUE(loaded.ok()) << text;
  if (loaded) {
    EXPECT_TRUE(*loaded == *decoded) << text;
  }
  return true;
}

class PrefsFuzzTest : public PrefsTest {
 protected:
  // Documents that decode and ones that do not must both occur for the checks to mean much.
  template <typename T, typename Save, typename Load>
  void run(const char* file_name, std::uint32_t seed, Save save, Load load) {
    RandomJson r(seed);
    int decoded = 0, rejected = 0;
    for (int i = 0; i < 200; ++i) {
      std::string text = json::write_pretty(r.object(3));
      if (r.below(3) == 0) text = r.mutate(text);
      if (check_document<T>(text, ctx_.data_dir, file(file_name), save, load)) ++decoded;
      else ++rejected;
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GT(decoded, 20);
    EXPECT_GT(rejected, 20);
  }
};

TEST_F(PrefsFuzzTest, HaloPrefs) {
  run<HaloPrefs>("halo_prefs.json", 1, save_halo_prefs_internal, load_halo_prefs_internal);
}

TEST_F(PrefsFuzzTest, GhostPrefs) {
  run<GhostPrefs>("ghost_prefs.json", 2, save_ghost_prefs_internal, load_ghost_prefs_internal);
}

TEST_F(PrefsFuzzTest, CockpitPrefs) {
  // A load normalises, so the round trip compares normalised records.
  auto save = [](const DataDirResolver& d, const CockpitPrefs& p) {
    return save_cockpit_prefs_internal(d, normalize_cockpit_prefs(p));
  };
  auto load = [](const DataDirResolver& d) -> Result<CockpitPrefs> {
    auto r = load_cockpit_prefs_internal(d);
    if (!r) return fail(r.error());
    return *r;
  };
  RandomJson r(3);
  int decoded = 0;
  for (int i = 0; i < 200 && !HasFailure(); ++i) {
    std::string text = json::write_pretty(r.object(3));
    if (r.below(3) == 0) text = r.mutate(text);
    if (!json::is_valid_utf8(text)) continue;
    auto doc = json::parse_document(text);
    if (!doc) continue;
    auto record = json::decode<CockpitPrefs>(*doc);
    if (!record) {
      EXPECT_FALSE(record.error().empty());
      continue;
    }
    ++decoded;
    ASSERT_TRUE(save(ctx_.data_dir, *record).ok());
    auto loaded = load(ctx_.data_dir);
    ASSERT_TRUE(loaded.ok()) << text;
    EXPECT_EQ(*loaded, normalize_cockpit_prefs(*record)) << text;
    EXPECT_GE(loaded->opacity, 0.4);
    EXPECT_LE(loaded->opacity, 1.0);
  }
  EXPECT_GT(decoded, 20);
}

TEST_F(PrefsFuzzTest, ProjectScope) {
  RandomJson r(4);
  for (int i = 0; i < 400 && !HasFailure(); ++i) {
    std::string text = r.mutate(json::write_compact(r.object(2)));
    if (!json::is_valid_utf8(text)) continue;
    auto doc = json::parse_document(text);
    if (!doc) continue;
    auto scope = json::decode<CockpitProjectScope>(*doc);
    if (!scope) {
      EXPECT_FALSE(scope.error().empty());
      continue;
    }
    ASSERT_TRUE(save_cockpit_project_scope(ctx_, *scope).ok());
    EXPECT_EQ(**load_cockpit_project_scope_internal(ctx_.data_dir), *scope);
  }
}

}  // namespace
}  // namespace tarn::prefs
