#pragma once
// Calendar windows in the machine's local time zone: the "Tarn month" is the local calendar
// month, and daily spending rows are local days (the pages compare them with the local date).
#include <cstdint>
#include <string>

namespace tarn::backend {

std::int64_t local_month_start(std::int64_t now_ms);
std::int64_t local_next_month_start(std::int64_t now_ms);
std::int64_t local_day_start(std::int64_t now_ms);
std::int64_t local_next_day_start(std::int64_t now_ms);
// Start of the local clock hour containing the time (in a +5:45 zone that is not a UTC hour).
std::int64_t local_hour_start(std::int64_t now_ms);
// "YYYY-MM-DD HH:MM" local.
std::string local_minute(std::int64_t ms);
// "YYYY-MM-DD" of the local date containing the time.
std::string local_date(std::int64_t ms);
// "YYYY-MM-DDTHH:MM:SS.mmmZ"
std::string iso_utc(std::int64_t ms);

}  // namespace tarn::backend
