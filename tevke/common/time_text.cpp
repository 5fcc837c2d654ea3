// The HTTP date and the log stamp, over one broken-down clock reading.
#include "tevke/common/time_text.h"

#include <cstdio>
#include <ctime>

namespace tevke {
namespace {

// Formats the current time in two ways from one helper, in UTC for HTTP and in local time for the
// log. The fixed English names keep the texts independent of the locale; tm_wday and tm_mon, both
// counted from 0, index them directly.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::tm now_broken_down(bool utc) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  // The Windows functions take the result first, the POSIX ones take it last.
  if (utc) gmtime_s(&tm, &now);
  else localtime_s(&tm, &now);
#else
  if (utc) gmtime_r(&now, &tm);
  else localtime_r(&now, &tm);
#endif
  return tm;
}

}  // namespace

std::string http_date() {
  const std::tm tm = now_broken_down(true);
  char buf[64];
  // tm_year counts from 1900, so 126 prints as 2026.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string log_stamp() {
  const std::tm tm = now_broken_down(false);
  char buf[40];
  std::snprintf(buf, sizeof buf, "[%02d/%s/%04d %02d:%02d:%02d] ", tm.tm_mday, kMonths[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace tevke
