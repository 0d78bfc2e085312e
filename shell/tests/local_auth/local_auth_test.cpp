#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "local_auth/local_auth.hpp"

namespace tarn::local_auth {
namespace {

int failing_source(void*, std::size_t) { return -1; }
int counting_source(void* buffer, std::size_t length) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(i * 8);
  return 0;
}

TEST(LocalAuthToken, HexOfEntropyBytesOrEmptyOnFailure) {
  EXPECT_EQ(generate_token(&failing_source), "");
  EXPECT_EQ(generate_token(&counting_source),
            "0008101820283038404850586068707880889098a0a8b0b8c0c8d0d8e0e8f0f8");
  auto a = generate_token();
  auto b = generate_token();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(LocalAuthToken, ProcessTokenIsMadeOnceForEveryThread) {
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = LOCAL_AUTH_TOKEN.get(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen[0].size(), 64u);
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
}

}  // namespace
}  // namespace tarn::local_auth
