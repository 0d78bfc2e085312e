#include "platform/page_languages.hpp"

#include <algorithm>
#include <cctype>

namespace tarn::platform {

namespace {

// "ll", "lll" or "ll-RR" / "lll-RRR" style tags made of letters and digits only.
bool usable_tag(const std::string& tag) {
  if (tag.empty() || tag.size() > 35 || tag.front() == '-' || tag.back() == '-') return false;
  const auto lang_end = tag.find('-');
  const std::string lang = tag.substr(0, lang_end);
  if (lang.size() < 2 || lang.size() > 8) return false;
  if (!std::all_of(lang.begin(), lang.end(), [](unsigned char c) { return std::isalpha(c) != 0; })) return false;
  return std::all_of(tag.begin(), tag.end(), [](unsigned char c) { return std::isalnum(c) != 0 || c == '-'; }) &&
         tag.find("--") == std::string::npos;
}

}  // namespace

std::vector<std::string> page_languages(const std::vector<std::string>& locale_names) {
  std::vector<std::string> out;
  for (const std::string& name : locale_names) {
    std::string tag = name.substr(0, name.find_first_of(".@"));
    std::replace(tag.begin(), tag.end(), '_', '-');
    if (tag == "C" || tag == "POSIX" || !usable_tag(tag)) continue;
    if (std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(tag);
  }
  if (out.empty()) out.emplace_back("en-US");
  return out;
}

}  // namespace tarn::platform
