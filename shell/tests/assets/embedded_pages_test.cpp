// Checks the table built from this build's pages (web/dist), not a fixture.
#include <gtest/gtest.h>

#include "assets/asset_table.hpp"
#include "script_digest.hpp"

namespace tarn::assets {
namespace {

using testing::digest_of;

TEST(EmbeddedPages, CarryTheEntryPagesManifestAndWorker) {
  for (const char* path : {"/index.html", "/cockpit.html", "/cockpit-mini.html", "/halo.html", "/ghost.html",
                           "/assistant.html", "/tarn.webmanifest", "/tarn-web-push-sw.js"}) {
    EXPECT_NE(find_asset(embedded_assets(), path), nullptr) << path;
  }
  auto limits = serve_asset(embedded_assets(), "/limits");
  ASSERT_TRUE(limits.has_value());
  EXPECT_EQ(limits->path, "/index.html");
  EXPECT_EQ(limits->content_type, "text/html");
  auto halo = serve_asset(embedded_assets(), "/halo");
  ASSERT_TRUE(halo.has_value());
  EXPECT_EQ(halo->path, "/halo.html");
}

TEST(EmbeddedPages, EveryScriptServesBytesMatchingItsDigest) {
  int scripts = 0;
  for (const auto& asset : embedded_assets()) {
    auto served = serve_asset(embedded_assets(), asset.path);
    ASSERT_TRUE(served.has_value()) << asset.path;
    EXPECT_EQ(served->path, asset.path);
    EXPECT_EQ(served->body.size(), asset.size) << asset.path;
    if (is_script(asset.path)) {
      ++scripts;
      EXPECT_EQ(asset.script_digest, digest_of(served->body)) << asset.path;
    } else {
      EXPECT_TRUE(asset.script_digest.empty()) << asset.path;
    }
  }
  EXPECT_GT(scripts, 1);
}

}  // namespace
}  // namespace tarn::assets
