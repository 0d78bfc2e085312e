#pragma once
// Which headers cross the proxy in each direction.
#include <string>
#include <string_view>

namespace tarn::proxy {

// Client -> upstream: hop-by-hop headers, the server library's peer-address entries, the
// local token and every other X-Tarn-* header (our own, never the provider's business), and
// the framing and encoding headers the proxy sets itself.
bool forward_request_header(std::string_view name, std::string_view connection_tokens);
// Upstream -> client: hop-by-hop and framing headers are dropped; the rest passes.
bool forward_response_header(std::string_view name, std::string_view connection_tokens);
// The query string sent upstream: the client's, without the local token ("tarn_token"), which
// is ours and never the provider's business.
std::string forward_query(std::string_view query);

}  // namespace tarn::proxy
