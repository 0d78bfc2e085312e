#pragma once
// Reading and writing the JSON documents of the application data directory.
//
// Reading: a path whose metadata cannot be read is absent (nullopt); otherwise the whole file
// must be UTF-8 and hold exactly one JSON document. Errors are the operating system's text
// or the JSON reader's (which names line and column).
//
// Writing is atomic: the bytes go to a temporary file in the same directory, which is
// flushed to disk and renamed over the target, and the directory is flushed too. A crash
// leaves either the old or the new document, never a truncated one.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "json/json.hpp"
#include "json/record.hpp"

namespace tarn::core {

// Preference and settings documents are small; anything bigger is refused rather than read.
inline constexpr std::size_t kMaxDocumentBytes = 4U << 20;

// The raw bytes of a regular file of at most `max_bytes` (open/read errors as OS text). A FIFO,
// socket or device at the path is refused without blocking.
Result<std::string> read_file_bytes(const std::filesystem::path& path, std::size_t max_bytes = kMaxDocumentBytes);

// Absent (no metadata) -> nullopt. Invalid UTF-8 -> "stream did not contain valid UTF-8".
Result<std::optional<json::Document>> read_json_document(const std::filesystem::path& path);

// Writes `bytes` to `path` atomically (see above).
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// The indented form of the value, written atomically.
Result<void> write_json_document(const std::filesystem::path& path, const json::Value& value);
Result<void> write_json_document(const std::filesystem::path& path, const json::OrderedValue& value);

// Reads a document and decodes it as T; an absent file gives `absent`.
template <typename T>
Result<T> read_json_as(const std::filesystem::path& path, T absent) {
  auto doc = read_json_document(path);
  if (!doc) return fail(doc.error());
  if (!doc.value()) return absent;
  return json::decode<T>(*doc.value());
}

}  // namespace tarn::core
