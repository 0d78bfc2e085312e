#pragma once
// The languages the pages are told the user prefers (navigator.language, the default locale of
// their number and date formats). The engine takes them from the process locale, and under the
// C or POSIX locale — the default of many minimal installs and of services started without a
// desktop session — it would hand the pages "C", which is no language tag: every
// `new Intl.NumberFormat(navigator.language)` then throws, and any library that formats at
// load time (the charts) fails to load at all.
#include <string>
#include <vector>

namespace tarn::platform {

// From the locale names in preference order ("en_GB.UTF-8", "en_GB", "en", "C") to language
// tags ("en-GB", "en"): encodings and modifiers dropped, C and POSIX left out, each tag once.
// Never empty: with nothing usable the pages get "en-US".
std::vector<std::string> page_languages(const std::vector<std::string>& locale_names);

}  // namespace tarn::platform
