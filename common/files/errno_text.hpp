#pragma once
// The operating system's text for an errno value.
#include <cstring>
#include <string>

namespace tarn::files {

inline std::string errno_text(int error_number) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  return strerror_r(error_number, buf, sizeof buf);
}

}  // namespace tarn::files
