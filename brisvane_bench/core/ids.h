// Random ids and the UTC time forms written to files.
#ifndef BRISVANE_CORE_IDS_H_
#define BRISVANE_CORE_IDS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brisvane {

using SystemTime = std::chrono::system_clock::time_point;

// The wall clock as an injectable effect: every component that stamps a time
// (the Quick run, the artifact store) reads the same one.
using Clock = std::function<SystemTime()>;

// A random version-4 UUID in its 36-character lower-case form.
std::string uuid4();

// "2026-12-14T10:01:33.123456+00:00"; the fraction is left out when it is
// exactly zero ("2026-12-14T10:01:33+00:00").
std::string utc_iso(SystemTime t);

// Microseconds since the Unix epoch of an ISO 8601 extended date and time
// with an explicit offset: "2026-12-14T10:01:33+00:00", an optional fraction
// of 1 to 6 digits, "Z" or "+HH:MM"/"-HH:MM". Years 0001-9999. Anything else
// (no offset, a 30th of February, a 25th hour) gives std::nullopt: the times
// compared are read from files and may hold anything.
std::optional<int64_t> parse_utc_iso_micros(std::string_view text);

// "20261214T100133Z".
std::string compact_stamp(SystemTime t);

// A run id: the compact stamp of the run's start, "-", and the first eight
// hex digits of a random UUID.
std::string make_run_id(SystemTime start, const std::string& uuid);
std::string new_run_id(SystemTime start);

}  // namespace brisvane

#endif  // BRISVANE_CORE_IDS_H_
