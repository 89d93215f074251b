// Calendar time: seconds since the epoch as the fields of a date and a time
// of day (std::tm), in UTC or in the local time zone, and back from UTC.
#pragma once

#include <cstdint>
#include <ctime>

namespace platform {

// The UTC date and time of seconds into *out; false when the calendar
// cannot show it (a year beyond what std::tm holds).
[[nodiscard]] bool utc_calendar(std::int64_t seconds, std::tm* out);
// The same in the local time zone.
[[nodiscard]] bool local_calendar(std::int64_t seconds, std::tm* out);
// The seconds since the epoch of a UTC date and time. Fields out of their
// ranges are carried over (31 April is 1 May), and *fields is left
// normalised, so that a caller can tell a date that does not exist.
[[nodiscard]] std::int64_t utc_seconds(std::tm* fields);

} // namespace platform
