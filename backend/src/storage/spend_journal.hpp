#pragma once
// A file of the rows handed to the writer and not yet known to be committed. Each row is
// written to it before record() returns, so a process killed at any moment leaves every
// answered call either in the database or here; the next start replays the rows the database
// does not hold yet. (A write reaches the kernel at once; surviving a power loss as well would
// take an fsync per row, which the proxy's hot path cannot pay.)
//
// The file's room is allocated ahead of need, so a disk that fills up (the database's disk is
// usually the journal's too) leaves the journal able to keep what it has room for; rows are
// written in place from the start of that room, and clearing only moves the write position
// back (lines left from before carry sequence numbers the database already holds, and a
// start skips them). Room is added in steps while the disk grants it.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/usage_row.hpp"

namespace tarn::backend {

std::string journal_line(std::uint64_t seq, const UsageRow& row);
// The row's part of a line, built before the sequence number is known (outside any lock).
std::string journal_entry(const UsageRow& row);
std::string journal_line(std::uint64_t seq, const std::string& entry);
// nullopt for a torn or foreign line.
std::optional<std::pair<std::uint64_t, UsageRow>> parse_journal_line(const std::string& line);

class SpendJournal {
 public:
  static constexpr std::uint64_t kRoomStep = 8u << 20;
  explicit SpendJournal(std::string path, std::uint64_t room_step = kRoomStep);
  ~SpendJournal();
  SpendJournal(const SpendJournal&) = delete;
  SpendJournal& operator=(const SpendJournal&) = delete;

  // Every readable entry, in file order.
  std::vector<std::pair<std::uint64_t, UsageRow>> read_all() const;
  // False when the line could not be written whole: no room is left and the disk grants no
  // more.
  bool append(std::uint64_t seq, const std::string& entry);  // entry: journal_entry(row)
  // Starts over at the beginning of the room, once everything written is committed.
  bool clear();
  // Bytes written since the last clear.
  std::uint64_t size() const { return used_; }
  // Bytes that can still be written without asking the disk for more.
  std::uint64_t room() const { return allocated_ - used_; }
  // Makes sure at least `margin` bytes of room are left, asking the disk for another step
  // when fewer are; false when it grants none.
  bool keep_ahead(std::uint64_t margin);
  const std::string& path() const { return path_; }

 private:
  // Makes the file's allocated room at least `bytes`.
  bool reserve(std::uint64_t bytes);

  std::string path_;
  std::uint64_t room_step_;
  int fd_ = -1;
  std::uint64_t used_ = 0;       // the write position
  std::uint64_t allocated_ = 0;  // bytes of the file the disk has granted
};

}  // namespace tarn::backend
