#pragma once
// An append-only file of the rows handed to the writer and not yet known to be committed.
// Each row is written to it before record() returns, so a process killed at any moment
// leaves every answered call either in the database or here; the next start replays the
// rows the database does not hold yet. (A write reaches the kernel at once; surviving a power
// loss as well would take an fsync per row, which the proxy's hot path cannot pay.)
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
  explicit SpendJournal(std::string path);
  ~SpendJournal();
  SpendJournal(const SpendJournal&) = delete;
  SpendJournal& operator=(const SpendJournal&) = delete;

  // Every readable entry, in file order.
  std::vector<std::pair<std::uint64_t, UsageRow>> read_all() const;
  // False when the line could not be written whole (the disk is full, for example).
  bool append(std::uint64_t seq, const std::string& entry);  // entry: journal_entry(row)
  // Empties the file once everything in it is committed.
  bool clear();
  std::uint64_t size() const { return size_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace tarn::backend
