#pragma once
// The page files compiled into the shell, and how a page request is answered from them.
//
// The table is generated at build time from the web build output (tools: embed_assets):
// each entry has its request path, its Brotli-compressed bytes, its content type and, for
// scripts, the "'sha256-<Base64>'" digest of the uncompressed bytes.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarn::assets {

struct EmbeddedAsset {
  std::string_view path;           // "/index.html", "/assets/index-abc123.js"
  std::string_view brotli;         // compressed content
  std::size_t size = 0;            // uncompressed length
  std::string_view content_type;
  std::string_view script_digest;  // empty unless the file is a script
};

using AssetTable = std::span<const EmbeddedAsset>;

// The pages of this build (defined by the generated tarn_embedded_assets library).
AssetTable embedded_assets();

// Content type for a file name, chosen by its extension.
std::string_view content_type_for(std::string_view path);
// Whether a file is a script whose digest the table records.
bool is_script(std::string_view path);

struct ServedAsset {
  std::string path;          // the table entry that answered
  std::string content_type;  // by the extension of `path`
  std::string body;          // decompressed bytes
};

// Receives one debug line per fallback step.
using DebugLog = std::function<void(std::string_view line)>;

// Answers a request path: a trailing "/" is dropped and "" means "/index.html"; then the
// path itself, path + ".html", path + "/index.html", and last "/index.html" are tried, so
// every client-side route loads the dashboard. Nothing when even "/index.html" is missing
// or the stored bytes do not decompress.
std::optional<ServedAsset> serve_asset(AssetTable table, std::string_view request_path, const DebugLog& log = {});

// The table entry with exactly this path.
const EmbeddedAsset* find_asset(AssetTable table, std::string_view path);

// Decompresses Brotli data of a known uncompressed size.
std::optional<std::string> brotli_decode(std::string_view compressed, std::size_t size);

}  // namespace tarn::assets
