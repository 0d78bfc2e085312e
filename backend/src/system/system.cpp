#include "system/system.hpp"

#include <cstdlib>

#include "system/clock.hpp"

namespace tarn::backend {

const System& real_system() {
  static const System system{[] { return now_ms(); }, [](const char* name) { return std::getenv(name); }};
  return system;
}

}  // namespace tarn::backend
