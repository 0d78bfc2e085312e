#include "prefs/evidence.hpp"

#include <sys/stat.h>

#include <cerrno>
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

Result<json::Value> read_ghost_source_evidence_file(std::string_view path) {
  const std::string trimmed(trim_unicode(path));
  if (trimmed.empty()) return fail(kEvidencePathRequired);
  struct stat st{};
  if (::stat(trimmed.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(kEvidencePathNotFile);
  if (static_cast<std::uintmax_t>(st.st_size) > kSourceEvidenceMaxBytes) return fail(kEvidenceTooLarge);
  auto bytes = core::read_file_bytes(trimmed);
  if (!bytes) return fail(bytes.error());
  // The size was checked before reading; a file that grew since is still refused here.
  if (bytes->size() > kSourceEvidenceMaxBytes) return fail(kEvidenceTooLarge);
  if (!json::is_valid_utf8(*bytes)) return fail("stream did not contain valid UTF-8");
  return json::parse(*bytes);
}

}  // namespace tarn::prefs
