#include "proxy/answer_scan.hpp"

namespace tarn::proxy {
namespace {

constexpr std::size_t kMaxKey = 256;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

AnswerScan::AnswerScan(Wanted wanted, std::size_t max_member) : wanted_(std::move(wanted)), max_member_(max_member) {}

void AnswerScan::feed(std::string_view bytes) {
  for (const char c : bytes) {
    if (phase_ == Phase::done || phase_ == Phase::broken) return;
    step(c);
  }
}

std::string AnswerScan::kept() const {
  if (phase_ == Phase::before || phase_ == Phase::broken) return {};
  if (list_) return "[{" + last_ + "}]";
  return "{" + members_ + "}";
}

void AnswerScan::open_members() {
  members_.clear();
  phase_ = Phase::key_or_end;
}

void AnswerScan::close_members() {
  --depth_;
  if (list_) {
    last_ = members_;
    phase_ = Phase::element_or_end;
  } else {
    phase_ = Phase::done;
  }
}

void AnswerScan::end_value() {
  if (keeping_) {
    if (!members_.empty()) members_ += ',';
    members_ += '"';
    members_ += key_;
    members_ += "\":";
    members_ += value_;
  }
  keeping_ = false;
  value_.clear();
  phase_ = Phase::after_value;
}

void AnswerScan::step(char c) {
  if (keeping_) {
    if (value_.size() < max_member_) {
      value_ += c;
    } else {
      keeping_ = false;  // too large to keep: read past it
      value_.clear();
    }
  }
  if (in_string_) {
    if (phase_ == Phase::key && !escaped_ && c != '"' && key_.size() < kMaxKey) key_ += c;
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      in_string_ = false;
      if (phase_ == Phase::key) phase_ = Phase::colon;
      else if (depth_ == level_) end_value();  // a string member
    }
    return;
  }
  switch (phase_) {
    case Phase::before:
      if (is_blank(c)) return;
      if (c == '{') {
        depth_ = 1;
        level_ = 1;
        return open_members();
      }
      if (c == '[') {
        depth_ = 1;
        level_ = 2;
        list_ = true;
        phase_ = Phase::element_or_end;
        return;
      }
      phase_ = Phase::broken;
      return;
    case Phase::element_or_end:
      if (is_blank(c) || c == ',') return;
      if (c == '{') {
        depth_ = 2;
        return open_members();
      }
      phase_ = c == ']' ? Phase::done : Phase::broken;
      return;
    case Phase::key_or_end:
    case Phase::after_value:
      if (is_blank(c) || c == ',') {
        if (c == ',') phase_ = Phase::key_or_end;
        return;
      }
      if (c == '}') return close_members();
      if (c == '"' && phase_ == Phase::key_or_end) {
        key_.clear();
        in_string_ = true;
        phase_ = Phase::key;
        return;
      }
      phase_ = Phase::broken;
      return;
    case Phase::colon:
      if (is_blank(c)) return;
      phase_ = c == ':' ? Phase::value_start : Phase::broken;
      return;
    case Phase::value_start:
      if (is_blank(c)) return;
      keeping_ = wanted_(key_);
      value_.clear();
      if (keeping_) value_ += c;
      phase_ = Phase::value;
      if (c == '"') in_string_ = true;
      else if (c == '{' || c == '[') ++depth_;
      return;
    case Phase::value:
      if (c == '"') {
        in_string_ = true;
      } else if (c == '{' || c == '[') {
        ++depth_;
      } else if (c == '}' || c == ']') {
        if (depth_ == level_) {  // the object closes right after a number or literal
          if (keeping_) value_.pop_back();
          end_value();
          return close_members();
        }
        if (--depth_ == level_) end_value();
      } else if (c == ',' && depth_ == level_) {
        if (keeping_) value_.pop_back();
        end_value();
        phase_ = Phase::key_or_end;
      }
      return;
    case Phase::key:
    case Phase::done:
    case Phase::broken:
      return;
  }
}

}  // namespace tarn::proxy
