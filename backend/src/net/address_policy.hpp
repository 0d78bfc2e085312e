#pragma once
// Which addresses the backend's outbound calls may connect to. Checked on every address a call
// actually connects to, after name resolution, so a name that resolves (or is re-pointed) to a
// refused address is refused as well as the literal address.
//
// Never: link-local addresses (169.254.0.0/16, fe80::/10), where cloud metadata services answer
// with the machine's credentials, the other known metadata addresses (fd00:ec2::254,
// 100.100.100.200) and unspecified addresses (0.0.0.0/8, ::), also when written inside an
// IPv4-mapped or NAT64 IPv6 address. Private LAN addresses stay allowed (self-hosted services).
// A plain-text call (http://, mail without TLS) may only reach this machine.
#include <sys/socket.h>

#include <optional>
#include <string>

namespace tarn::backend::net {

// "" when a connection to `addr` may be made; otherwise why not, for the user.
std::string address_refusal(const sockaddr* addr, socklen_t len, bool loopback_only);

// For a host written as an address literal ("169.254.169.254", "fe80::1"), why it is refused;
// "" for names (checked when they resolve) and allowed addresses. Lets a setting be refused
// when it is saved rather than when it is first used.
std::string literal_refusal(const std::string& host);

// address_refusal for an address written as text ("169.254.169.254", "fe80::1%eth0");
// nullopt when the text is not an address literal.
std::optional<std::string> text_address_refusal(const std::string& text, bool loopback_only);

// The address as text ("169.254.169.254", "fe80::1").
std::string address_text(const sockaddr* addr, socklen_t len);

}  // namespace tarn::backend::net
