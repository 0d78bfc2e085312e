#pragma once
// The local auth token the shell hands to its backend and to its pages: 32 bytes of the
// operating system's entropy as 64 lowercase hex digits, made once per process.
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace tarn::local_auth {

using EntropySource = int (*)(void* buffer, std::size_t length);

// A fresh token from `entropy` (getentropy by default); the empty text when it fails.
std::string generate_token(EntropySource entropy);
std::string generate_token();

// A text computed once, on first use, even under concurrent first use.
class OnceToken {
 public:
  const std::string& get() {
    std::call_once(once_, [this] { value_ = generate_token(); });
    return value_;
  }

 private:
  std::once_flag once_;
  std::string value_;
};

}  // namespace tarn::local_auth

namespace tarn {
// The process's token: LOCAL_AUTH_TOKEN.get().
inline local_auth::OnceToken LOCAL_AUTH_TOKEN;
}  // namespace tarn
