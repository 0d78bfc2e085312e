#pragma once
// Where the packaged backend executable can be, and which one to start.
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tarn::backend_supervision {

enum class SidecarLayout { OneDir, OneFile };
std::string_view layout_text(SidecarLayout layout);

struct Candidate {
  SidecarLayout layout = SidecarLayout::OneFile;
  std::string path;
  bool operator==(const Candidate&) const = default;
};

inline constexpr std::string_view kBackendBaseName = "tarn-backend";

// The folders the candidates live in. The resource folder is an error text when it could not be
// resolved; the executable's folder is absent when the running program's path is unknown.
struct SidecarDirs {
  Result<std::string> resource_dir = fail("resource directory is unknown");
  std::optional<std::string> executable_dir;
  std::string target_triple;
  // Also looked for on a host whose own triple differs from the target (empty: none).
  std::string host_triple;
};

// The `TARGET` environment variable when set and valid UTF-8, else `default_triple` (the
// build's, see app/CMakeLists.txt).
std::string target_triple_from_environment(std::string_view default_triple);

// The candidate list in precedence order (host-triple names after the seven fixed ones).
std::vector<Candidate> backend_candidates(const SidecarDirs& dirs);
// A regular file (links followed) with at least one execute bit.
bool is_existing_candidate(const std::string& path);

struct PackagedBackends {
  std::vector<Candidate> existing;
  std::vector<std::string> checked;
};
Result<PackagedBackends> existing_packaged_backends(const SidecarDirs& dirs);

// First existing OneFile candidate after a OneDir failure, else the first existing one.
std::optional<Candidate> choose_candidate(const std::vector<Candidate>& existing, bool onedir_failed);

using DiagnosticSink = std::function<void(const std::string&)>;

Result<Candidate> packaged_backend_choice(const SidecarDirs& dirs, const std::atomic<bool>& onedir_failed,
                                          const DiagnosticSink& diagnostic);
std::vector<std::string> all_packaged_backend_paths(const SidecarDirs& dirs);

}  // namespace tarn::backend_supervision
