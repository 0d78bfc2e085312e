#include "storage/spend_journal.hpp"

#include "storage/json_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include <nlohmann/json.hpp>

namespace tarn::backend {

using nlohmann::json;

std::string journal_line(std::uint64_t seq, const UsageRow& row) { return journal_line(seq, journal_entry(row)); }

std::string journal_line(std::uint64_t seq, const std::string& entry) {
  return "{\"seq\":" + std::to_string(seq) + "," + entry.substr(1) + "\n";
}

// Written by hand rather than through a document: this runs once per answered call.
std::string journal_entry(const UsageRow& r) {
  using namespace json_text;
  std::string out;
  out.reserve(256 + r.provider.size() + r.model.size() + r.block_reason.size() + r.endpoint.size());
  auto key = [&out](const char* k) {
    out += out.empty() ? "{\"" : ",\"";
    out += k;
    out += "\":";
  };
  auto boolean = [&out](bool b) { out += b ? "true" : "false"; };
  key("time_ms");
  append_number(out, r.time_ms);
  key("mode");
  append_string(out, to_string(r.mode));
  key("source");
  append_string(out, to_string(r.source));
  key("capture");
  append_string(out, to_string(r.capture));
  key("provider");
  append_string(out, r.provider);
  key("model");
  append_string(out, r.model);
  key("project");
  if (r.project) append_string(out, *r.project);
  else out += "null";
  key("input");
  append_number(out, r.input_tokens);
  key("output");
  append_number(out, r.output_tokens);
  key("cached");
  append_number(out, r.cached_input_tokens);
  key("creation");
  append_number(out, r.cache_creation_tokens);
  key("cost");
  append_number(out, r.cost_usd);
  key("partial");
  boolean(r.cost_partial);
  key("estimated");
  boolean(r.cost_estimated);
  key("latency_ms");
  append_number(out, r.latency_ms);
  key("status");
  append_number(out, static_cast<std::int64_t>(r.status));
  key("blocked");
  boolean(r.blocked);
  key("observed");
  boolean(r.observed);
  key("block_reason");
  append_string(out, r.block_reason);
  key("endpoint");
  append_string(out, r.endpoint);
  out += '}';
  return out;
}

std::optional<std::pair<std::uint64_t, UsageRow>> parse_journal_line(const std::string& line) {
  const json j = json::parse(line, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  try {
    UsageRow r;
    r.time_ms = j.at("time_ms").get<std::int64_t>();
    auto mode = parse_mode(j.at("mode").get<std::string>());
    auto source = parse_source(j.at("source").get<std::string>());
    auto capture = parse_capture_method(j.at("capture").get<std::string>());
    if (!mode || !source || !capture) return std::nullopt;
    r.mode = *mode;
    r.source = *source;
    r.capture = *capture;
    r.provider = j.at("provider").get<std::string>();
    r.model = j.at("model").get<std::string>();
    if (!j.at("project").is_null()) r.project = j.at("project").get<std::string>();
    r.input_tokens = j.at("input").get<std::int64_t>();
    r.output_tokens = j.at("output").get<std::int64_t>();
    r.cached_input_tokens = j.at("cached").get<std::int64_t>();
    r.cache_creation_tokens = j.at("creation").get<std::int64_t>();
    if (!j.at("cost").is_null()) r.cost_usd = j.at("cost").get<double>();
    r.cost_partial = j.at("partial").get<bool>();
    r.cost_estimated = j.at("estimated").get<bool>();
    r.latency_ms = j.at("latency_ms").get<std::int64_t>();
    r.status = j.at("status").get<int>();
    r.blocked = j.at("blocked").get<bool>();
    r.observed = j.at("observed").get<bool>();
    r.block_reason = j.at("block_reason").get<std::string>();
    r.endpoint = j.at("endpoint").get<std::string>();
    return std::make_pair(j.at("seq").get<std::uint64_t>(), std::move(r));
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

SpendJournal::SpendJournal(std::string path, std::uint64_t room_step) : path_(std::move(path)), room_step_(room_step) {
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return;
  // What an earlier run left is read (and replayed) before anything is written; writing then
  // starts at the beginning. The room it allocated stays.
  allocated_ = static_cast<std::uint64_t>(st.st_size);
  used_ = allocated_;
  reserve(room_step_);
}

SpendJournal::~SpendJournal() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::pair<std::uint64_t, UsageRow>> SpendJournal::read_all() const {
  std::vector<std::pair<std::uint64_t, UsageRow>> out;
  std::ifstream in(path_, std::ios::binary);
  // The written part ends at the first zero byte: the room past it was never written, and is
  // not read (it is megabytes, and a start must be quick).
  std::string text;
  char chunk[64 * 1024];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    const std::string_view got(chunk, static_cast<std::size_t>(in.gcount()));
    const std::size_t zero = got.find('\0');
    text.append(got.substr(0, zero));
    if (zero != std::string_view::npos) break;
  }
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (auto e = parse_journal_line(text.substr(start, end - start))) out.push_back(std::move(*e));
    start = end + 1;
  }
  return out;
}

bool SpendJournal::reserve(std::uint64_t bytes) {
  if (bytes <= allocated_) return true;
  // posix_fallocate allocates the blocks (writing zeros where the file system cannot reserve
  // them), so later writes inside the room need nothing more from the disk.
  if (::posix_fallocate(fd_, 0, static_cast<off_t>(bytes)) != 0) return false;
  allocated_ = bytes;
  return true;
}

bool SpendJournal::keep_ahead(std::uint64_t margin) {
  return fd_ >= 0 && (room() >= margin || reserve(std::max(allocated_ + room_step_, used_ + margin)));
}

bool SpendJournal::append(std::uint64_t seq, const std::string& entry) {
  if (fd_ < 0) return false;
  const std::string line = journal_line(seq, entry);
  if (line.size() > room() && !reserve(std::max(allocated_ + room_step_, used_ + line.size()))) return false;
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::pwrite(fd_, line.data() + written, line.size() - written, static_cast<off_t>(used_ + written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  if (written == line.size()) {
    used_ += written;
    return true;
  }
  // A torn line would glue onto the next one: end it, so only this entry is unreadable.
  if (written > 0 && ::pwrite(fd_, "\n", 1, static_cast<off_t>(used_ + written)) == 1) used_ += written + 1;
  return false;
}

bool SpendJournal::clear() {
  if (fd_ < 0) return false;
  used_ = 0;
  // Room added during a long spell of refused commits is given back; the first step is kept,
  // and taken now if the disk could not grant it before.
  if (allocated_ > room_step_ && ::ftruncate(fd_, static_cast<off_t>(room_step_)) == 0) allocated_ = room_step_;
  reserve(room_step_);
  return true;
}

}  // namespace tarn::backend
