#pragma once
// Reads a JSON answer as it passes and keeps only the top-level members usage capture needs
// ("usage", "model", ...), each up to a bound, so an answer of any size is read in bounded
// memory. An answer that is a JSON list of objects (a generation answered as one list) keeps
// the wanted members of its last object.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tarn::proxy {

class AnswerScan {
 public:
  using Wanted = std::function<bool(std::string_view key)>;
  explicit AnswerScan(Wanted wanted, std::size_t max_member = 1u << 20);

  void feed(std::string_view bytes);
  // The kept members as JSON: `{...}` for an object answer, `[{...}]` for a list. Empty when
  // the answer is neither.
  std::string kept() const;

 private:
  enum class Phase { before, element_or_end, key_or_end, key, colon, value_start, value, after_value, done, broken };
  void step(char c);
  void open_members();
  void close_members();
  void end_value();

  Wanted wanted_;
  std::size_t max_member_;
  Phase phase_ = Phase::before;
  bool list_ = false;      // the answer is a list of objects
  std::size_t depth_ = 0;  // open containers
  std::size_t level_ = 1;  // the depth at which members are read
  bool in_string_ = false, escaped_ = false;
  bool keeping_ = false;   // the value being read is a wanted member's
  std::string key_, value_;
  std::string members_;    // kept members of the object being read, comma-separated
  std::string last_;       // of a list: the kept members of the last whole object
};

}  // namespace tarn::proxy
