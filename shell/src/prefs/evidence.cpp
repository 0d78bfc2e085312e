#include "prefs/evidence.hpp"

#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "core/app_data.hpp"
#include "core/document_store.hpp"
#include "prefs/documents.hpp"
#include "prefs/text.hpp"

namespace tarn::prefs {

json::Value ghost_source_evidence_seed() {
  json::Value seed = json::Object{};
  seed["records"] = json::Object{};
  seed["version"] = 1;
  return seed;
}

Result<json::Value> load_ghost_source_evidence(const DataDirResolver& data_dir) {
  auto loaded = load_document<json::Value>(data_dir, kGhostSourceEvidenceFile);
  if (!loaded) return fail(loaded.error());
  if (!*loaded) return ghost_source_evidence_seed();
  return std::move(**loaded);
}

Result<void> save_ghost_source_evidence(const DataDirResolver& data_dir, const json::Value& store) {
  return save_document(data_dir, kGhostSourceEvidenceFile, store);
}

std::vector<std::filesystem::path> ghost_source_evidence_folders(const DataDirResolver& data_dir) {
  std::vector<std::filesystem::path> out;
  if (auto dir = data_dir ? data_dir() : Result<std::filesystem::path>(fail("no data folder"))) {
    out.push_back(*dir / kEvidenceFolderName);
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') out.push_back(std::filesystem::path(home) / "Downloads");
  const char* tmp = std::getenv("TMPDIR");
  out.push_back(tmp != nullptr && *tmp == '/' ? tmp : "/tmp");
  return out;
}

Result<json::Value> read_ghost_source_evidence_file(std::string_view path, const std::vector<std::filesystem::path>& folders) {
  const std::string trimmed(trim_unicode(path));
  if (trimmed.empty()) return fail(kEvidencePathRequired);
  struct stat st{};
  if (::stat(trimmed.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(kEvidencePathNotFile);
  std::error_code error;
  const auto real = std::filesystem::canonical(trimmed, error);
  if (error) return fail(kEvidencePathNotFile);
  bool inside = false;
  for (const auto& folder : folders) {
    const auto root = std::filesystem::canonical(folder, error);
    if (error) continue;
    const auto relative = real.lexically_relative(root);
    inside = inside || (!relative.empty() && *relative.begin() != "..");
  }
  if (!inside || st.st_uid != ::getuid()) return fail(kEvidenceOutsideFolders);
  if (static_cast<std::uintmax_t>(st.st_size) > kSourceEvidenceMaxBytes) return fail(kEvidenceTooLarge);
  auto bytes = core::read_file_bytes(real, kSourceEvidenceMaxBytes + 1);
  if (!bytes) return fail(bytes.error());
  // The size was checked before reading; a file that grew since is still refused here.
  if (bytes->size() > kSourceEvidenceMaxBytes) return fail(kEvidenceTooLarge);
  if (!json::is_valid_utf8(*bytes)) return fail("stream did not contain valid UTF-8");
  return json::parse(*bytes);
}

}  // namespace tarn::prefs
