/*
 * Gives tests a private folder tied to the life of an object, plus helpers that write and read
 * whole files as raw bytes. The folder must outlive every path taken from it.
 */
#pragma once
// A fresh folder under the system temp directory, removed with everything in it at the end.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tarn::core_testing {

class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "tarn-test-XXXXXX").string();
    // mkdtemp fills in the X characters in place, so it needs a writable string, and the real name
    // is known only afterwards.
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    path_ = templ;
  }
  // Two copies would both delete the same folder.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    // With an error code remove_all reports failure without throwing a filesystem error, which
    // must not leave a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string out;
  // The last block is usually short and fails the read, so gcount decides whether bytes remain to
  // be appended.
  char buf[4096];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) out.append(buf, static_cast<std::size_t>(in.gcount()));
  return out;
}

}  // namespace tarn::core_testing
