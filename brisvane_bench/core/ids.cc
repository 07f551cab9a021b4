#include "brisvane_bench/core/ids.h"

#include <cstdio>
#include <stdexcept>

#include <openssl/rand.h>

#include "brisvane_bench/core/platform.h"

namespace brisvane {
namespace {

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

}  // namespace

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
  if (micros == 0) {
    std::snprintf(out, sizeof out, "%04lld-%02d-%02dT%02d:%02d:%02d+00:00", static_cast<long long>(tm.year),
                  tm.month, tm.day, tm.hour, tm.minute, tm.second);
  } else {
    std::snprintf(out, sizeof out, "%04lld-%02d-%02dT%02d:%02d:%02d.%06lld+00:00",
                  static_cast<long long>(tm.year), tm.month, tm.day, tm.hour, tm.minute, tm.second, micros);
  }
  return out;
}

std::string compact_stamp(SystemTime t) {
  long long micros = 0;
  const platform::UtcTime tm = utc_fields(t, &micros);
  char out[96];
  std::snprintf(out, sizeof out, "%04lld%02d%02dT%02d%02d%02dZ", static_cast<long long>(tm.year), tm.month,
                tm.day, tm.hour, tm.minute, tm.second);
  return out;
}

std::string make_run_id(SystemTime start, const std::string& uuid) {
  return compact_stamp(start) + "-" + uuid.substr(0, 8);
}

std::string new_run_id(SystemTime start) { return make_run_id(start, uuid4()); }

}  // namespace brisvane
