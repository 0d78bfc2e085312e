#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "assets/asset_table.hpp"
#include "script_digest.hpp"

namespace tarn::assets {
AssetTable fixture_assets();  // generated from fixture/ by the build
namespace {

const std::filesystem::path kFixture = TARN_ASSETS_FIXTURE_DIR;

std::string fixture_bytes(const std::string& relative) {
  std::ifstream in(kFixture / relative, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

using testing::digest_of;

TEST(EmbeddedTable, HoldsEveryFixtureFileCompressedWithTypeAndScriptDigest) {
  struct Expect {
    std::string content_type;
    bool script;
  };
  const std::map<std::string, Expect> expected = {
      {"/index.html", {"text/html", false}},
      {"/halo.html", {"text/html", false}},
      {"/docs/index.html", {"text/html", false}},
      {"/assets/app-Ab12.js", {"text/javascript", true}},
      {"/assets/style-Cd34.css", {"text/css", false}},
      {"/assets/all-bytes.png", {"image/png", false}},
      {"/tarn.webmanifest", {"application/manifest+json", false}},
      {"/tarn-web-push-sw.js", {"text/javascript", true}},
      {"/empty.txt", {"text/plain", false}},
  };
  auto table = fixture_assets();
  ASSERT_EQ(table.size(), expected.size());
  for (const auto& asset : table) {
    auto it = expected.find(std::string(asset.path));
    ASSERT_NE(it, expected.end()) << asset.path;
    std::string original = fixture_bytes(std::string(asset.path.substr(1)));
    EXPECT_EQ(asset.content_type, it->second.content_type) << asset.path;
    EXPECT_EQ(asset.size, original.size()) << asset.path;
    auto decoded = brotli_decode(asset.brotli, asset.size);
    ASSERT_TRUE(decoded.has_value()) << asset.path;
    EXPECT_EQ(*decoded, original) << asset.path;
    if (it->second.script) {
      EXPECT_EQ(asset.script_digest, digest_of(*decoded)) << asset.path;
    } else {
      EXPECT_TRUE(asset.script_digest.empty()) << asset.path;
    }
  }
  // Digests computed outside the build (openssl dgst -sha256 -binary | base64).
  EXPECT_EQ(find_asset(table, "/assets/app-Ab12.js")->script_digest,
            "'sha256-b0wRP1l0lEIqepjFcKQDB8dAOfMM9dfLe8+hte1QwXg='");
  EXPECT_EQ(find_asset(table, "/tarn-web-push-sw.js")->script_digest,
            "'sha256-YBFQ4lNrNr+u62xi9n+1k43FvN0lNETdJqmMsrCn/FI='");
}

TEST(ServeAsset, FallsBackToPagesAndTheDashboard) {
  struct Case {
    std::string request;
    std::string served;
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {"/index.html", "/index.html", {}},
      {"", "/index.html", {}},
      {"/", "/index.html", {}},
      {"/halo", "/halo.html",
       {"asset `/halo` not found; falling back to `/halo.html`"}},
      {"/halo/", "/halo.html", {"asset `/halo` not found; falling back to `/halo.html`"}},
      {"/docs", "/docs/index.html",
       {"asset `/docs` not found; falling back to `/docs.html`",
        "asset `/docs.html` not found; falling back to `/docs/index.html`"}},
      {"/limits", "/index.html",
       {"asset `/limits` not found; falling back to `/limits.html`",
        "asset `/limits.html` not found; falling back to `/limits/index.html`",
        "asset `/limits/index.html` not found; falling back to `index.html`"}},
      {"/assets/app-Ab12.js", "/assets/app-Ab12.js", {}},
      {"/HALO.html", "/index.html",
       {"asset `/HALO.html` not found; falling back to `/HALO.html.html`",
        "asset `/HALO.html.html` not found; falling back to `/HALO.html/index.html`",
        "asset `/HALO.html/index.html` not found; falling back to `index.html`"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> log;
    auto served = serve_asset(fixture_assets(), c.request, [&](std::string_view line) { log.emplace_back(line); });
    ASSERT_TRUE(served.has_value()) << c.request;
    EXPECT_EQ(served->path, c.served) << c.request;
    EXPECT_EQ(served->body, fixture_bytes(c.served.substr(1))) << c.request;
    EXPECT_EQ(served->content_type, content_type_for(c.served)) << c.request;
    EXPECT_EQ(log, c.log) << c.request;
  }
}

TEST(ServeAsset, NothingWithoutADashboardPageOrWithCorruptBytes) {
  auto table = fixture_assets();
  std::vector<EmbeddedAsset> without_index;
  for (const auto& a : table) {
    if (a.path != "/index.html") without_index.push_back(a);
  }
  EXPECT_FALSE(serve_asset(without_index, "/limits").has_value());
  EXPECT_TRUE(serve_asset(without_index, "/halo").has_value());

  EmbeddedAsset broken = *find_asset(table, "/index.html");
  broken.brotli = broken.brotli.substr(0, broken.brotli.size() / 2);
  std::vector<EmbeddedAsset> corrupt{broken};
  EXPECT_FALSE(serve_asset(corrupt, "/").has_value());
}

TEST(ContentType, ByExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a.html", "text/html"}, {"/assets/x.js", "text/javascript"}, {"/x.mjs", "text/javascript"},
      {"/s.css", "text/css"}, {"/i.svg", "image/svg+xml"}, {"/f.woff2", "font/woff2"},
      {"/tarn.webmanifest", "application/manifest+json"}, {"/noext", "application/octet-stream"},
      {"/dir.d/noext", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

}  // namespace
}  // namespace tarn::assets
