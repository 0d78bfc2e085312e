#pragma once
// The two text normalisations a model name goes through: the catalogue's lookup key (prices,
// aliases) and the limit policy's identity (dated and preview aliases collapse to one model).
#include <string>
#include <string_view>

namespace tarn::proxy {

// trim, lower-case, drop a leading "models/" or "publishers/google/models/", every "." and
// every run of blanks becomes "-".
std::string catalogue_key(std::string_view text);

// trim, lower-case, drop a leading "models/", then one trailing preview marker, "-latest" /
// "-stable" / "-exp" suffix, ISO date or 4-8 digit date; "." before a digit, blanks and "_"
// become "-", repeated "-" collapse, "-" trimmed at both ends.
std::string policy_model_key(std::string_view text);

}  // namespace tarn::proxy
