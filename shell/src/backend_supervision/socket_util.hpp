#pragma once
// Loopback TCP sockets with bounded waits.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/result.hpp"
#include "core/unique_fd.hpp"

namespace tarn::backend_supervision {

using core::UniqueFd;

// Connected socket, or the system's text (a timeout reads "connection timed out").
Result<UniqueFd> connect_loopback(uint16_t port, std::chrono::milliseconds timeout);
// Failures to set them are ignored, as every caller wants.
void set_socket_timeouts(int fd, std::chrono::milliseconds read, std::chrono::milliseconds write);
// Writes everything, retrying after a signal; false on any other error (a timeout included).
bool send_all(int fd, std::string_view bytes);

// A listening socket on 127.0.0.1:port (0: the system picks one).
Result<UniqueFd> listen_loopback(uint16_t port);
Result<uint16_t> local_port(int fd);

}  // namespace tarn::backend_supervision
