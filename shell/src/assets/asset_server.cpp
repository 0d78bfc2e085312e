#include <brotli/decode.h>

#include <array>
#include <utility>

#include "assets/asset_table.hpp"

namespace tarn::assets {
namespace {

std::string_view extension_of(std::string_view path) {
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

}  // namespace

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTypes = {{
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"txt", "text/plain"},
      {"wasm", "application/wasm"},
  }};
  auto ext = extension_of(path);
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

bool is_script(std::string_view path) {
  auto ext = extension_of(path);
  return ext == "js" || ext == "mjs";
}

const EmbeddedAsset* find_asset(AssetTable table, std::string_view path) {
  for (const auto& asset : table) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

std::optional<std::string> brotli_decode(std::string_view compressed, std::size_t size) {
  std::string out(size, '\0');
  std::size_t decoded = size;
  // A zero-length buffer still needs a valid pointer for the decoder.
  std::uint8_t empty = 0;
  auto* dest = size == 0 ? &empty : reinterpret_cast<std::uint8_t*>(out.data());
  auto rc = BrotliDecoderDecompress(compressed.size(), reinterpret_cast<const std::uint8_t*>(compressed.data()),
                                    &decoded, dest);
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != size) return std::nullopt;
  return out;
}

std::optional<ServedAsset> serve_asset(AssetTable table, std::string_view request_path, const DebugLog& log) {
  std::string path(request_path);
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) path = "/index.html";
  if (path.front() != '/') path.insert(path.begin(), '/');

  auto note = [&](const std::string& missing, const std::string& next) {
    if (log) log("asset `" + missing + "` not found; falling back to `" + next + "`");
  };
  const EmbeddedAsset* found = find_asset(table, path);
  if (!found) {
    note(path, path + ".html");
    found = find_asset(table, path + ".html");
  }
  if (!found) {
    note(path + ".html", path + "/index.html");
    found = find_asset(table, path + "/index.html");
  }
  if (!found) {
    note(path + "/index.html", "index.html");
    found = find_asset(table, "/index.html");
  }
  if (!found) return std::nullopt;
  auto body = brotli_decode(found->brotli, found->size);
  if (!body) return std::nullopt;
  return ServedAsset{std::string(found->path), std::string(content_type_for(found->path)), std::move(*body)};
}

}  // namespace tarn::assets
