#pragma once
// JSON text written by hand where a document would cost more than the line it becomes (the
// spend journal writes one per answered call): strings escaped, malformed UTF-8 replaced by
// U+FFFD as the JSON library's own writer does, numbers in their shortest exact form.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::backend::json_text {

// `s` as a JSON string, quotes included.
void append_string(std::string& out, std::string_view s);
void append_number(std::string& out, std::int64_t n);
// null when absent or not finite.
void append_number(std::string& out, std::optional<double> x);

}  // namespace tarn::backend::json_text
