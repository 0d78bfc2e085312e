# Run at build time (cmake -P): writes the checkout's branch, commit, dirty flag and a digest
# of the sources to OUT, touching it only when something changed so dependants rebuild only
# then. Inputs: REPO (the checkout), OUT (the header). Git runs without optional locks so a
# build never holds the index lock while someone commits.
set(branch "")
set(commit "")
set(dirty false)
set(listing "")
set(diff "")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${REPO}/.git")
  execute_process(COMMAND "${GIT_EXECUTABLE}" --no-optional-locks rev-parse --abbrev-ref HEAD WORKING_DIRECTORY "${REPO}"
                  OUTPUT_VARIABLE branch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND "${GIT_EXECUTABLE}" --no-optional-locks rev-parse HEAD WORKING_DIRECTORY "${REPO}"
                  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND "${GIT_EXECUTABLE}" --no-optional-locks status --porcelain --untracked-files=no WORKING_DIRECTORY "${REPO}"
                  OUTPUT_VARIABLE status ERROR_QUIET)
  if(NOT status STREQUAL "")
    set(dirty true)
  endif()
  execute_process(COMMAND "${GIT_EXECUTABLE}" --no-optional-locks ls-files -s WORKING_DIRECTORY "${REPO}"
                  OUTPUT_VARIABLE listing ERROR_QUIET)
  execute_process(COMMAND "${GIT_EXECUTABLE}" --no-optional-locks diff HEAD WORKING_DIRECTORY "${REPO}"
                  OUTPUT_VARIABLE diff ERROR_QUIET)
endif()
if(branch STREQUAL "HEAD")
  set(branch "")  # detached
endif()
# The tracked blobs (path and content id) plus any uncommitted change to them.
string(SHA256 digest "${listing}${diff}")

set(text "#pragma once
// Generated at build time by shell/config/source_identity.cmake; do not edit.
#include <string_view>

namespace tarn::build_info {

// Empty when the build was not made from a git checkout.
inline constexpr std::string_view kGitBranch = \"${branch}\";
inline constexpr std::string_view kGitCommit = \"${commit}\";
inline constexpr bool kGitDirty = ${dirty};
// SHA-256 (64 hex digits) of the tracked sources and their uncommitted changes.
inline constexpr std::string_view kSourceDigest = \"${digest}\";

}  // namespace tarn::build_info
")
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
