#include "desktop/asset_handler.hpp"

namespace tarn::desktop {

platform::AssetHandler make_asset_handler(assets::AssetTable table, assets::DebugLog debug) {
  return [table, debug = std::move(debug)](const std::string& path) {
    platform::AssetResponse response;
    auto served = assets::serve_asset(table, path, debug);
    if (!served) {
      response.status = 404;
      response.mime_type = "text/plain";
      response.body = "not found";
      return response;
    }
    response.mime_type = served->content_type;
    response.body = std::move(served->body);
    return response;
  };
}

}  // namespace tarn::desktop
