#include <gtest/gtest.h>

#include <string>

#include "codec/digest.hpp"
#include "codec/encoding.hpp"

namespace tarn::codec {
namespace {

TEST(Encoding, HexAndBothBase64AlphabetsFollowTheRfcVectors) {
  struct Case {
    std::string bytes;
    const char* hex;
    const char* base64;
    const char* base64url;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"f", "66", "Zg==", "Zg"},
      {"fo", "666f", "Zm8=", "Zm8"},
      {"foo", "666f6f", "Zm9v", "Zm9v"},
      {"foobar", "666f6f626172", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\xfb\xff\x00\x10", 4), "fbff0010", "+/8AEA==", "-_8AEA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_lower(c.bytes), c.hex);
    EXPECT_EQ(base64(c.bytes), c.base64);
    EXPECT_EQ(base64url(c.bytes), c.base64url);
    EXPECT_EQ(base64url_decode(c.base64url), c.bytes) << c.base64url;
    EXPECT_EQ(base64url_decode(c.base64), c.bytes) << c.base64;
  }
}

TEST(Encoding, Base64DecodingRefusesWhatNoEncoderWrites) {
  for (const char* bad : {"A", "Zm9vY", "Zm 9v", "Zm9v\n", "Zm*v", "\xc3\xa9" "AAA"}) {
    EXPECT_EQ(base64url_decode(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(base64url_decode("Zg==trailing"), "f");  // nothing after the padding counts
}

TEST(Digest, Sha256AndHmacFollowTheirReferenceVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256("abc").size(), 32u);
  EXPECT_EQ(hex_lower(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

std::string counting_bytes(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// Published reference output of SipHash under the key 00 01 .. 0f for the messages 00 01 .. n-1.
TEST(Digest, SipHashMatchesReferenceVectors) {
  const SipKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  struct Case {
    std::size_t length;
    std::uint64_t sip13;
    std::uint64_t sip24;
  };
  const Case cases[] = {
      {0, 0xabac0158050fc4dcULL, 0x726fdb47dd0e0e31ULL},  {1, 0xc9f49bf37d57ca93ULL, 0x74f839c593dc67fdULL},
      {7, 0xd3927d989bb11140ULL, 0xab0200f58b01d137ULL},  {8, 0x369095118d299a8eULL, 0x93f5f5799a932462ULL},
      {15, 0xd320d86d2a519956ULL, 0xa129ca6149be45e5ULL}, {16, 0xcc4fdd1a7d908b66ULL, 0x3f2acc7f57c29bdbULL},
      {31, 0x2370dd1f8c21d1bcULL, 0x32d892fad841c342ULL}, {32, 0x81157b6c16a7b60dULL, 0x7127512f72f27cceULL},
      {63, 0x9d199062b7bbb3a8ULL, 0x958a324ceb064572ULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(siphash(1, 3, key, counting_bytes(c.length)), c.sip13) << "length " << c.length;
    EXPECT_EQ(siphash(2, 4, key, counting_bytes(c.length)), c.sip24) << "length " << c.length;
  }
  // The all-zero key, with text messages.
  EXPECT_EQ(siphash(1, 3, {0, 0}, ""), 0xd1fba762150c532cULL);
  EXPECT_EQ(siphash(1, 3, {0, 0}, "a"), 0x407448d2b89b1813ULL);
  EXPECT_EQ(siphash(1, 3, {0, 0}, "abc"), 0xc03bc3a0042630f2ULL);
  EXPECT_EQ(siphash(1, 3, {0, 0}, "message digest"), 0xb2f79a9462cf6700ULL);
}

}  // namespace
}  // namespace tarn::codec
