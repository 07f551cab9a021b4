/*
 * Converts system_clock times to the text forms written to files and parses ISO 8601 timestamps
 * with an offset back to microseconds since the epoch. The parser checks fixed character
 * positions, validates each calendar field, and counts days with integer era arithmetic rather
 * than any time-zone library. Random identifiers come from OpenSSL's RAND_bytes, and run ids join
 * the compact UTC stamp with the first eight characters of such a UUID.
 */
#include "brisvane_bench/core/ids.h"

#include <cstdio>
#include <stdexcept>

#include <openssl/rand.h>

#include "brisvane_bench/core/platform.h"

namespace brisvane {
namespace {

// Splits a time into whole seconds and a non-negative microsecond fraction. For times before the
// epoch, -1.5 s gives us = -1500000, secs = -1 and frac = -500000, which becomes frac = 500000 and
// secs = -2. The calendar fields then come from platform::utc_time.
platform::UtcTime utc_fields(SystemTime t, long long* micros) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  long long secs = us / 1000000;
  long long frac = us % 1000000;
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  *micros = frac;
  return platform::utc_time(secs);
}

// Days from 1970-01-01 to the proleptic Gregorian date (Howard Hinnant's
// days_from_civil); exact for every year the parser accepts.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // Counting years from March puts the leap day at the end of a year. Each 400-year era has 146097
  // days, and 719468 is the count for the epoch day. Tracing 1970-01-01: y = 1969, era = 4, yoe =
  // 369, doy = 306, doe = 135080, and 4*146097 + 135080 - 719468 = 0.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The |count| digits at |pos| as a number, or -1.
int64_t digits(std::string_view text, size_t pos, size_t count) {
  if (pos + count > text.size()) return -1;
  int64_t value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::optional<int64_t> parse_utc_iso_micros(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  const int64_t year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  const int64_t hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  static constexpr int kDaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59) {
    return std::nullopt;
  }
  // Adds one day to February only in leap years: day 29 passes for year 2024 and fails for 2023.
  if (day > kDaysInMonth[month - 1] + (month == 2 && is_leap(year) ? 1 : 0)) return std::nullopt;
  size_t pos = 19;
  int64_t micros = 0;
  // The fraction is padded on the right to microseconds: ".5" gives 500000 and ".123" gives
  // 123000. A seventh digit is rejected, not rounded.
  if (text[pos] == '.') {
    size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    const size_t count = pos - start;
    if (count < 1 || count > 6) return std::nullopt;
    micros = digits(text, start, count);
    for (size_t i = count; i < 6; ++i) micros *= 10;
  }
  int64_t offset_seconds = 0;
  const std::string_view zone = text.substr(pos);
  // "+05:30" gives an offset of 19800 seconds. It is subtracted, so 10:00 at +05:30 becomes 04:30
  // UTC.
  if (zone != "Z") {
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
    const int64_t oh = digits(zone, 1, 2), om = digits(zone, 4, 2);
    if (oh < 0 || oh > 23 || om < 0 || om > 59) return std::nullopt;
    offset_seconds = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  }
  const int64_t seconds =
      days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
  return seconds * 1000000 + micros;
}

// Sets the version nibble of byte 6 to 4 and the top two bits of byte 8 to binary 10, as RFC 4122
// prescribes for version 4. The 37-byte buffer holds 36 characters plus the terminating NUL.
std::string uuid4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no randomness available");
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

std::string utc_iso(SystemTime t) {
  long long micros = 0;
  const platform::UtcTime tm = utc_fields(t, &micros);
  char out[96];
  // The two formats differ only in the six-digit fraction, which is written whenever micros is
  // non-zero.
  if (micros == 0) {
    std::snprintf(out, sizeof out, "%04lld-%02d-%02dT%02d:%02d:%02d+00:00", static_cast<long long>(tm.year),
                  tm.month, tm.day, tm.hour, tm.minute, tm.second);
  } else {
    std::snprintf(out, sizeof out, "%04lld-%02d-%02dT%02d:%02d:%02d.%06lld+00:00",
                  static_cast<long long>(tm.year), tm.month, tm.day, tm.hour, tm.minute, tm.second, micros);
  }
  return out;
}

// Microseconds are dropped, so two runs started within the same second get the same stamp, and
// only the UUID part tells them apart.
std::string compact_stamp(SystemTime t) {
  long long micros = 0;
  const platform::UtcTime tm = utc_fields(t, &micros);
  char out[96];
  std::snprintf(out, sizeof out, "%04lld%02d%02dT%02d%02d%02dZ", static_cast<long long>(tm.year), tm.month,
                tm.day, tm.hour, tm.minute, tm.second);
  return out;
}

// Takes the first eight characters of |uuid|, which for a uuid4() value are all hex digits.
std::string make_run_id(SystemTime start, const std::string& uuid) {
  return compact_stamp(start) + "-" + uuid.substr(0, 8);
}

std::string new_run_id(SystemTime start) { return make_run_id(start, uuid4()); }

}  // namespace brisvane
