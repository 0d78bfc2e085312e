#include "stats/cycle.hpp"

#include <cstdio>
#include <ctime>

namespace tarn::backend {
namespace {

std::tm local_tm(std::int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::int64_t to_ms(std::tm tm) {
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm)) * 1000;
}

}  // namespace

std::int64_t local_month_start(std::int64_t now_ms) {
  std::tm tm = local_tm(now_ms);
  tm.tm_mday = 1;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  return to_ms(tm);
}

std::int64_t local_next_month_start(std::int64_t now_ms) {
  std::tm tm = local_tm(now_ms);
  tm.tm_mday = 1;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_mon += 1;
  return to_ms(tm);
}

std::int64_t local_day_start(std::int64_t now_ms) {
  std::tm tm = local_tm(now_ms);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  return to_ms(tm);
}

std::int64_t local_next_day_start(std::int64_t now_ms) {
  std::tm tm = local_tm(now_ms);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_mday += 1;
  return to_ms(tm);
}

std::int64_t local_hour_start(std::int64_t now_ms) {
  // From the broken-down local time rather than mktime, so an hour repeated at the end of
  // summer time keeps its own start.
  const std::tm tm = local_tm(now_ms);
  const std::int64_t floor_s = now_ms / 1000 - (now_ms % 1000 < 0 ? 1 : 0);
  return (floor_s - tm.tm_min * 60 - tm.tm_sec) * 1000;
}

std::string local_minute(std::int64_t ms) {
  const std::tm tm = local_tm(ms);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min);
  return buf;
}

std::string local_date(std::int64_t ms) {
  const std::tm tm = local_tm(ms);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

std::string iso_utc(std::int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(((ms % 1000) + 1000) % 1000));
  return buf;
}

}  // namespace tarn::backend
