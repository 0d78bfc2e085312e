#include "net/address_policy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstring>

namespace tarn::backend::net {
namespace {

const char* const kLinkLocal = "a link-local address, where cloud metadata services answer";
const char* const kMetadata = "a cloud metadata address";
const char* const kUnspecified = "an unspecified address";
const char* const kNotHere = "not this machine; plain-text calls only go to this machine";

// `v4` in host order.
std::string v4_refusal(std::uint32_t v4, bool loopback_only) {
  if ((v4 >> 16) == 0xA9FE) return kLinkLocal;        // 169.254.0.0/16
  if (v4 == 0x646464C8) return kMetadata;             // 100.100.100.200
  if ((v4 >> 24) == 0) return kUnspecified;           // 0.0.0.0/8
  if (loopback_only && (v4 >> 24) != 127) return kNotHere;
  return "";
}

std::string v6_refusal(const in6_addr& a, bool loopback_only) {
  const unsigned char* b = a.s6_addr;
  static constexpr std::array<unsigned char, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr std::array<unsigned char, 12> kNat64{0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(b, kMapped.data(), 12) == 0 || std::memcmp(b, kNat64.data(), 12) == 0) {
    const std::uint32_t v4 = (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) | (std::uint32_t{b[14]} << 8) | b[15];
    return v4_refusal(v4, loopback_only);
  }
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return kLinkLocal;  // fe80::/10
  static constexpr std::array<unsigned char, 16> kEc2{0xfd, 0, 0x0e, 0xc2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x54};
  if (std::memcmp(b, kEc2.data(), 16) == 0) return kMetadata;  // fd00:ec2::254
  if (IN6_IS_ADDR_UNSPECIFIED(&a)) return kUnspecified;
  if (loopback_only && !IN6_IS_ADDR_LOOPBACK(&a)) return kNotHere;
  return "";
}

}  // namespace

// Copied out rather than cast: a sockaddr need not be aligned for the wider types.
std::string address_refusal(const sockaddr* addr, socklen_t len, bool loopback_only) {
  if (!addr) return kUnspecified;
  if (addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    sockaddr_in in{};
    std::memcpy(&in, addr, sizeof in);
    return v4_refusal(ntohl(in.sin_addr.s_addr), loopback_only);
  }
  if (addr->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, addr, sizeof in6);
    return v6_refusal(in6.sin6_addr, loopback_only);
  }
  return "not an internet address";
}

std::optional<std::string> text_address_refusal(const std::string& text, bool loopback_only) {
  sockaddr_in a4{};
  if (::inet_pton(AF_INET, text.c_str(), &a4.sin_addr) == 1) {
    a4.sin_family = AF_INET;
    return address_refusal(reinterpret_cast<const sockaddr*>(&a4), sizeof a4, loopback_only);
  }
  sockaddr_in6 a6{};
  const std::string bare = text.substr(0, text.find('%'));  // a zone ("fe80::1%eth0") is not part of the address
  if (::inet_pton(AF_INET6, bare.c_str(), &a6.sin6_addr) == 1) {
    a6.sin6_family = AF_INET6;
    return address_refusal(reinterpret_cast<const sockaddr*>(&a6), sizeof a6, loopback_only);
  }
  return std::nullopt;
}

std::string literal_refusal(const std::string& host) { return text_address_refusal(host, false).value_or(""); }

std::string address_text(const sockaddr* addr, socklen_t len) {
  char buf[INET6_ADDRSTRLEN] = "?";
  if (addr && addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    sockaddr_in in{};
    std::memcpy(&in, addr, sizeof in);
    ::inet_ntop(AF_INET, &in.sin_addr, buf, sizeof buf);
  } else if (addr && addr->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, addr, sizeof in6);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, buf, sizeof buf);
  }
  return buf;
}

}  // namespace tarn::backend::net
