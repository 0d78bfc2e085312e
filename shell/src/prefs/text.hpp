#pragma once
// Text helpers shared by the preference and provider-limit modules.
#include <string>
#include <string_view>

namespace tarn::prefs {

// True for the code points with the Unicode White_Space property (tab to carriage return,
// space, next line, no-break space, the spaces of U+1680 and U+2000-U+200A, line and paragraph
// separators, narrow no-break space, medium mathematical space, ideographic space).
bool is_unicode_space(char32_t cp);

// Removes Unicode white space at both ends of UTF-8 text. Bytes that are not well-formed UTF-8
// are never treated as white space.
std::string_view trim_unicode(std::string_view text);

}  // namespace tarn::prefs
