#pragma once
// "/vault/credentials": the user's provider API keys. The list (provider, label, fingerprint)
// is kept in tarn.db; the keys themselves only in the secret store. Changes are live-mode only: demo modes never touch real credentials.
#include <optional>
#include <string>
#include <string_view>

#include "secrets/secret_store.hpp"
#include "http/route_table.hpp"
#include "storage/document_store.hpp"

namespace tarn::backend {

void add_vault_routes(RouteTable& routes, DocumentStore& docs, SecretStore& secrets);

// The key most recently saved or changed for `provider` ("openai", ...); nullopt when none is
// saved or the secret store cannot give it.
std::optional<std::string> saved_provider_key(DocumentStore& docs, SecretStore& secrets, std::string_view provider);

// Trims ASCII white space; a value with control characters or inner white space is refused
// (an API key or token never has them, and a pasted line break would corrupt a header).
std::optional<std::string> clean_secret_value(const std::string& raw, std::size_t max_len);

}  // namespace tarn::backend
