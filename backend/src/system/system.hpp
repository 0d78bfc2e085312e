#pragma once
// What the backend reads of the machine besides its files and sockets: the wall clock and the
// environment. The backend's start builds the one real System and hands it, or its two
// functions, to every module that reads either; a test hands its own.
#include <cstdint>
#include <functional>

namespace tarn::backend {

using GetEnv = std::function<const char*(const char*)>;

struct System {
  std::function<std::int64_t()> now_ms;  // wall clock, ms since the epoch
  GetEnv getenv;                         // nullptr when the variable is unset
};

// The process's own clock and environment.
const System& real_system();

}  // namespace tarn::backend
