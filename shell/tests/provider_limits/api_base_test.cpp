/*
 * Runs the parser over a table of texts and checks the host and port taken from each, or that
 * there is no result.
 */
#include <gtest/gtest.h>

#include "provider_limits/api_base.hpp"

namespace tarn::provider_limits {
namespace {

TEST(ParseApiBaseHostPort, Cases) {
  struct Case {
    const char* text;
    std::optional<HostPort> expected;
  };
  // The scheme must be lower case and the port written out, from 0 to 65535, with at most one plus
  // sign. Space around the host and port is trimmed, but `8 0` is refused. Brackets are stripped
  // from the host, so `[[h]]` gives `h`, while `[]` leaves nothing and fails.
  const Case cases[] = {
      {"  http://127.0.0.1:8123/api \n", HostPort{"127.0.0.1", 8123}},
      {"http://[::1]:8000", HostPort{"::1", 8000}},
      {"http://localhost:+80", HostPort{"localhost", 80}},
      {"https://example.test:443/x/y", HostPort{"example.test", 443}},
      {"\xe2\x80\x83http://127.0.0.1:1\xc2\xa0", HostPort{"127.0.0.1", 1}},  // Unicode spaces
      {"http:// h : 65535 /", HostPort{"h", 65535}},
      {"http://[[h]]:0", HostPort{"h", 0}},
      {"ftp://host:1", std::nullopt},
      {"HTTP://host:1", std::nullopt},
      {"http://host", std::nullopt},
      {"http://host:65536", std::nullopt},
      {"http://:80", std::nullopt},
      {"http://[]:80", std::nullopt},
      {"http://host:", std::nullopt},
      {"http://host:+", std::nullopt},
      {"http://host:-1", std::nullopt},
      {"http://host:++1", std::nullopt},
      {"http://host:8 0", std::nullopt},
      {"http:///path:80", std::nullopt},
      {"http://", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_api_base_host_port(c.text), c.expected) << "'" << c.text << "'";
  }
}

}  // namespace
}  // namespace tarn::provider_limits
