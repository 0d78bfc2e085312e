/*
 * Checks how the halo and ghost preference records are read from and written to their JSON files.
 * Load cases go through one table-driven helper, which puts a file in place, calls a loader and
 * compares either the compact JSON of the record or the start of the error. Save tests compare the
 * bytes or the record left on disk. The two saves differ: a halo save replaces the whole file,
 * while a ghost save merges the incoming record into the stored one.
 */
#include <gtest/gtest.h>

#include "prefs/halo_ghost.hpp"
#include "prefs_fixture.hpp"

namespace tarn::prefs {
namespace {

// The answer for a missing file, for `{}` and for explicit nulls. An unset `gaugeBinding` is left
// out of the output, while an unset position or size is written as null.
constexpr const char* kDefaultHalo =
    R"({"gaugeCount":1,"gauges":[{"family":"global","option":"budgetPressure"}],"position":null,"size":null})";

// `file` null: no file. `expected` is the compact answer, or "error: " and the start of the text.
struct LoadCase {
  const char* name;
  const char* file;
  const char* expected;
};

class HaloGhostTest : public PrefsTest {
 protected:
  // A template because the halo and ghost loaders return different record types; `to_json` is
  // picked by overload. A failed ASSERT returns from this helper, so the remaining cases are
  // skipped but the calling test goes on.
  template <typename Load>
  void load_cases(const char* file_name, const std::vector<LoadCase>& cases, Load load) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      if (c.file) write(file_name, c.file);
      else std::filesystem::remove(file(file_name));
      auto r = load(ctx_.data_dir);
      const std::string expected = c.expected;
      if (expected.rfind("error: ", 0) == 0) {
        ASSERT_FALSE(r.ok());
        // 7 is the length of "error: ". Only as much of the text as the case gives is compared: a
        // bare "error: " leaves an empty prefix, so that case accepts whatever message the loader
        // returns.
        EXPECT_EQ(r.error().substr(0, expected.size() - 7), expected.substr(7)) << r.error();
      } else {
        ASSERT_TRUE(r.ok()) << r.error();
        // Comparing text rather than records also pins the member order and the number form, such
        // as `10.0` for a width read from `10`.
        EXPECT_EQ(json::write_compact(to_json(*r)), expected);
      }
    }
  }
};

TEST_F(HaloGhostTest, HaloLoads) {
  // A null is accepted for `gaugeBinding`, `position` and `size`, but refused for `gaugeCount` and
  // `gauges`. Unknown keys such as `zzz` are dropped, and a repeated known key is an error. The
  // count must fit 0 to 255, so 256 and -1 both fail.
  load_cases("halo_prefs.json",
             {
                 {"absent", nullptr, kDefaultHalo},
                 {"empty object", "{}", kDefaultHalo},
                 {"explicit nulls", R"({"gaugeBinding": null, "position": null, "size": null})", kDefaultHalo},
                 {"count only", R"({"gaugeCount": 3})",
                  R"({"gaugeCount":3,"gauges":[{"family":"global","option":"budgetPressure"}],"position":null,"size":null})"},
                 {"full", R"({"size": {"width": 10, "height": 2.5}, "gaugeBinding": "b", "zzz": [1],
                   "position": {"x": -20, "y": 40}, "gauges": [], "gaugeCount": 0})",
                  R"({"gaugeCount":0,"gauges":[],"gaugeBinding":"b","position":{"x":-20,"y":40},"size":{"width":10.0,"height":2.5}})"},
                 {"count too large", R"({"gaugeCount": 256})", "error: invalid value: integer `256`, expected u8"},
                 {"negative count", R"({"gaugeCount": -1})", "error: invalid value: integer `-1`, expected u8"},
                 {"null count", R"({"gaugeCount": null})", "error: invalid type: null, expected u8"},
                 {"null gauges", R"({"gauges": null})", "error: invalid type: null"},
                 {"fractional x", R"({"position": {"x": 10.5, "y": 1}})",
                  "error: invalid type: floating point `10.5`, expected i32"},
                 {"x beyond i32", R"({"position": {"x": 2147483648, "y": 1}})", "error: invalid value: integer"},
                 {"missing y", R"({"position": {"x": 1}})", "error: missing field `y` at line 1"},
                 {"missing option", R"({"gauges": [{"family": "a"}]})", "error: missing field `option` at line 1"},
                 {"duplicate nested", R"({"position": {"x": 1, "x": 2, "y": 3}})", "error: duplicate field `x` at line 1"},
                 {"duplicate top", "{\"gaugeCount\": 1,\n \"gaugeCount\": 2}", "error: duplicate field `gaugeCount` at line 2"},
                 {"not an object", "[]", "error: invalid type: sequence, expected struct HaloPrefs"},
                 {"zero bytes", "", "error: EOF while parsing a value at line 1 column 0"},
                 {"malformed", "{\"gaugeCount\": 1,}", "error: "},
                 {"trailing garbage", "{} {}", "error: "},
                 {"trailing newline", "{\"gaugeCount\": 2}\n", R"({"gaugeCount":2,"gauges":[{"family":"global","option":"budgetPressure"}],"position":null,"size":null})"},
             },
             load_halo_prefs_internal);
}

TEST_F(HaloGhostTest, AbsentFileIsNotCreatedByALoad) {
  ASSERT_TRUE(load_halo_prefs_internal(ctx_.data_dir).ok());
  EXPECT_FALSE(std::filesystem::exists(file("halo_prefs.json")));
}

TEST_F(HaloGhostTest, HaloSaveReplacesTheFileWithTheExactForm) {
  // The old binding and the unknown key must both be gone after the save, which shows that nothing
  // is merged from the earlier file.
  write("halo_prefs.json", R"({"gaugeCount": 9, "gaugeBinding": "old", "extra": 1})");
  HaloPrefs prefs;
  prefs.gauge_count = 2;
  // The quote inside the second option checks escaping: `x"y` must reach the file as `x\"y`.
  prefs.gauges = {{"global", "budgetPressure"}, {"provider", "x\"y"}};
  prefs.size = HaloSize{320, 200.5};
  ASSERT_TRUE(save_halo_prefs_internal(ctx_.data_dir, prefs).ok());
  // Pins the layout: two-space indent, whole sizes written with `.0`, and no newline after the
  // last brace.
  EXPECT_EQ(read("halo_prefs.json"),
            "{\n"
            "  \"gaugeCount\": 2,\n"
            "  \"gauges\": [\n"
            "    {\n"
            "      \"family\": \"global\",\n"
            "      \"option\": \"budgetPressure\"\n"
            "    },\n"
            "    {\n"
            "      \"family\": \"provider\",\n"
            "      \"option\": \"x\\\"y\"\n"
            "    }\n"
            "  ],\n"
            "  \"position\": null,\n"
            "  \"size\": {\n"
            "    \"width\": 320.0,\n"
            "    \"height\": 200.5\n"
            "  }\n"
            "}");
  EXPECT_EQ(*load_halo_prefs_internal(ctx_.data_dir), prefs);
}

TEST_F(HaloGhostTest, GhostLoads) {
  // Unlike the halo record, this one keeps unknown keys, even those holding null. They come after
  // the known fields and are sorted by name at each level: `zeta` before `alpha` in the file comes
  // out as `alpha`, `zeta`.
  load_cases("ghost_prefs.json",
             {
                 {"absent", nullptr, R"({"position":null,"size":null,"visibleLines":null})"},
                 {"nulls", R"({"position": null, "size": null, "visibleLines": null})",
                  R"({"position":null,"size":null,"visibleLines":null})"},
                 {"unknown keys kept in order", R"({"zeta": {"b": 1, "a": 2}, "alpha": null, "visibleLines": ["a"]})",
                  R"({"position":null,"size":null,"visibleLines":["a"],"alpha":null,"zeta":{"a":2,"b":1}})"},
                 {"integer width", R"({"size": {"width": 10, "height": 20}})",
                  R"({"position":null,"size":{"width":10.0,"height":20.0},"visibleLines":null})"},
                 {"duplicate known key", R"({"size": null, "size": null})", "error: duplicate field `size`"},
                 {"missing height", R"({"size": {"width": 1}})", "error: missing field `height`"},
                 {"line not a string", R"({"visibleLines": [1]})", "error: invalid type: integer `1`, expected a string"},
                 {"zero bytes", "", "error: EOF while parsing a value at line 1 column 0"},
             },
             load_ghost_prefs_internal);
}

TEST_F(HaloGhostTest, GhostSaveMergesIntoTheStoredRecord) {
  // `position` and `visibleLines` are not set in the incoming record, so they must survive. `old`
  // must not: unknown keys come from the incoming record alone.
  write("ghost_prefs.json", R"({"position": {"x": -20, "y": 40}, "visibleLines": ["a"], "old": 1})");
  GhostPrefs incoming;
  incoming.size = GhostSize{320, 200};
  incoming.extra["theme"] = "dark";
  ASSERT_TRUE(save_ghost_prefs(ctx_.data_dir, incoming).ok());
  EXPECT_EQ(read("ghost_prefs.json"),
            "{\n  \"position\": {\n    \"x\": -20,\n    \"y\": 40\n  },\n  \"size\": {\n    \"width\": 320.0,\n"
            "    \"height\": 200.0\n  },\n  \"visibleLines\": [\n    \"a\"\n  ],\n  \"theme\": \"dark\"\n}");

  // A later save without "theme" drops it; a value replaces, absence keeps.
  GhostPrefs next;
  // Only the position is set here, so the size 320 by 200 must come from the save above.
  next.position = CockpitPosition{5, 6};
  ASSERT_TRUE(save_ghost_prefs(ctx_.data_dir, next).ok());
  EXPECT_EQ(json::write_compact(to_json(*load_ghost_prefs_internal(ctx_.data_dir))),
            R"({"position":{"x":5,"y":6},"size":{"width":320.0,"height":200.0},"visibleLines":["a"]})");
}

TEST_F(HaloGhostTest, GhostSaveOverAnUnreadableFileWritesTheIncomingRecord) {
  // Text that does not parse makes a load fail, but a save treats it as nothing to merge with and
  // overwrites it.
  write("ghost_prefs.json", "{not json");
  GhostPrefs incoming;
  incoming.visible_lines = std::vector<std::string>{"x"};
  ASSERT_TRUE(save_ghost_prefs(ctx_.data_dir, incoming).ok());
  EXPECT_EQ(*load_ghost_prefs_internal(ctx_.data_dir), incoming);
}

TEST_F(HaloGhostTest, DirectoryInPlaceOfTheFileFailsToLoadAndSave) {
  // A directory is not taken for an absent file: the load gives the system's text for EISDIR
  // instead of the defaults.
  std::filesystem::create_directory(file("halo_prefs.json"));
  auto loaded = load_halo_prefs_internal(ctx_.data_dir);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), std::strerror(EISDIR));
  EXPECT_FALSE(save_halo_prefs_internal(ctx_.data_dir, HaloPrefs{}).ok());
}

}  // namespace
}  // namespace tarn::prefs
