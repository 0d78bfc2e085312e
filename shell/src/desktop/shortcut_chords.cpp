#include "desktop/shortcut_chords.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <cctype>

#include "core/document_store.hpp"

namespace tarn::desktop {
namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())) != 0) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())) != 0) s.remove_suffix(1);
  return s;
}

std::optional<std::string> key_name(std::string_view key) {
  if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0])) != 0) {
    return text::ascii_upper(key);
  }
  if (key.size() >= 2 && key.size() <= 3 && (key[0] == 'F' || key[0] == 'f') &&
      std::all_of(key.begin() + 1, key.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
    const int n = std::stoi(std::string(key.substr(1)));
    if (n >= 1 && n <= 24) return "F" + std::to_string(n);
  }
  return std::nullopt;
}

}  // namespace

ShortcutChords default_shortcut_chords() {
  ShortcutChords out;
  const std::array<const char*, kShortcutCount> letters{"M", "F", "H", "G", "V", "C", "P", "A"};
  for (std::size_t i = 0; i < kShortcutCount; ++i) out.chords[i] = std::string("Super+Shift+") + letters[i];
  return out;
}

Result<std::string> normalized_chord(std::string_view text) {
  // Ctrl, Alt, Super, Shift: the display order.
  std::array<bool, 4> mods{};
  std::optional<std::string> key;
  std::size_t start = 0;
  const std::string whole(trimmed(text));
  if (whole.empty()) return fail("an empty chord");
  while (start <= whole.size()) {
    const auto plus = whole.find('+', start);
    const std::string_view part = trimmed(std::string_view(whole).substr(start, plus == std::string::npos ? std::string::npos : plus - start));
    const bool last = plus == std::string::npos;
    if (part.empty()) return fail("\"" + whole + "\" has an empty part");
    if (last) {
      key = key_name(part);
      if (!key) return fail("\"" + whole + "\" ends in " + std::string(part) + ", not a letter, digit or F1-F24");
      break;
    }
    const std::string m = text::ascii_lower(part);
    int index = m == "ctrl" || m == "control" ? 0 : m == "alt" ? 1 : m == "super" || m == "meta" || m == "win" ? 2 : m == "shift" ? 3 : -1;
    if (index < 0) return fail("\"" + whole + "\" names an unknown modifier " + std::string(part));
    if (mods[static_cast<std::size_t>(index)]) return fail("\"" + whole + "\" repeats " + std::string(part));
    mods[static_cast<std::size_t>(index)] = true;
    start = plus + 1;
  }
  if (!mods[0] && !mods[1] && !mods[2]) return fail("\"" + whole + "\" needs Ctrl, Alt or Super (a bare or Shift chord would take typing keys)");
  std::string out;
  const std::array<const char*, 4> names{"Ctrl", "Alt", "Super", "Shift"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (mods[i]) out += std::string(names[i]) + "+";
  }
  return out + *key;
}

ShortcutChords shortcut_chords_from(const json::Value& document) {
  ShortcutChords out = default_shortcut_chords();
  if (!document.is_object()) {
    out.notes.push_back(std::string(kShortcutsFile) + " is not a JSON object; the default chords are used");
    return out;
  }
  for (auto it = document.begin(); it != document.end(); ++it) {
    const auto found = std::find_if(kShortcutKeys.begin(), kShortcutKeys.end(), [&](const char* k) { return it.key() == k; });
    if (found == kShortcutKeys.end()) {
      out.notes.push_back("unknown shortcut \"" + it.key() + "\" ignored");
      continue;
    }
    const auto index = static_cast<std::size_t>(found - kShortcutKeys.begin());
    if (it->is_null()) {
      out.chords[index].reset();
      continue;
    }
    if (!it->is_string()) {
      out.notes.push_back(it.key() + ": not a chord text; the default is kept");
      continue;
    }
    auto chord = normalized_chord(it->get<std::string>());
    if (!chord) {
      out.notes.push_back(it.key() + ": " + chord.error() + "; the default is kept");
      continue;
    }
    out.chords[index] = *chord;
  }
  // The same chord twice: the first action (in the fixed order) keeps it.
  for (std::size_t i = 0; i < kShortcutCount; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (out.chords[i] && out.chords[j] == out.chords[i]) {
        out.notes.push_back(std::string(kShortcutKeys[i]) + ": " + *out.chords[i] + " is already " + kShortcutKeys[j] +
                            "'s; this shortcut is off");
        out.chords[i].reset();
        break;
      }
    }
  }
  return out;
}

ShortcutChords load_shortcut_chords(const std::filesystem::path& file) {
  auto doc = core::read_json_document(file);
  if (!doc) {
    ShortcutChords out = default_shortcut_chords();
    out.notes.push_back(file.string() + " could not be read (" + doc.error() + "); the default chords are used");
    return out;
  }
  if (!*doc) return default_shortcut_chords();
  return shortcut_chords_from((*doc)->value);
}

json::Value shortcut_chords_json(const ShortcutChords& chords) {
  json::Value out = json::Value::object();
  for (std::size_t i = 0; i < kShortcutCount; ++i) {
    out[kShortcutKeys[i]] = chords.chords[i] ? json::Value(*chords.chords[i]) : json::Value(nullptr);
  }
  return out;
}

std::string with_chord_hint(const std::string& label, const std::optional<std::string>& chord) {
  return chord ? label + "  (" + *chord + ")" : label;
}

}  // namespace tarn::desktop
