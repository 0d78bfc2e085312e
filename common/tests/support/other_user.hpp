#pragma once
// Tests of folders and files another user of the computer prepared. Only root can hand a file
// to another user; without root the cases that need one are skipped and the mode-based cases
// (a folder anyone can write to) still show the same refusals.
#include <unistd.h>

#include <filesystem>

namespace tarn::testing {

// "nobody" on Debian.
inline constexpr uid_t kOtherUid = 65534;
inline constexpr gid_t kOtherGid = 65534;

inline bool can_give_away() { return ::geteuid() == 0; }

// Makes `path` (not a link it names) belong to the other user; false when this process cannot.
inline bool give_to_other_user(const std::filesystem::path& path) {
  return can_give_away() && ::lchown(path.c_str(), kOtherUid, kOtherGid) == 0;
}

}  // namespace tarn::testing
