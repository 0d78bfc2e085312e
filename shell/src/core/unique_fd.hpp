#pragma once
// The shell's name for the owned file descriptor both programs share.
#include "files/unique_fd.hpp"

namespace tarn::core {
using tarn::files::UniqueFd;
}  // namespace tarn::core
