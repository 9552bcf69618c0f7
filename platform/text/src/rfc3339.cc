#include "platform/text/rfc3339.h"

namespace platform::text {
namespace {

struct Civil {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Days since 1970-01-01 to a date, after Howard Hinnant's days_from_civil inverse.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// At least `width` digits, zero-padded; more when the value needs them.
void append_digits(std::string& out, std::uint64_t value, int width) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += digits[--n];
}

// Floor division, so times before 1970 land on the day and second they belong to.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

void append_date_time(std::string& out, std::int64_t unix_seconds) {
  const std::int64_t days = floor_div(unix_seconds, 86400);
  const auto rest = static_cast<std::uint64_t>(unix_seconds - days * 86400);
  const Civil date = civil_from_days(days);
  // Years outside 0..9999 are not RFC 3339; they are written as printf's %04 would.
  if (date.year < 0) {
    out += '-';
    append_digits(out, static_cast<std::uint64_t>(-date.year), 3);
  } else {
    append_digits(out, static_cast<std::uint64_t>(date.year), 4);
  }
  out += '-';
  append_digits(out, date.month, 2);
  out += '-';
  append_digits(out, date.day, 2);
  out += 'T';
  append_digits(out, rest / 3600, 2);
  out += ':';
  append_digits(out, rest / 60 % 60, 2);
  out += ':';
  append_digits(out, rest % 60, 2);
}

}  // namespace

std::string rfc3339_seconds(std::int64_t unix_seconds) {
  std::string out;
  out.reserve(20);
  append_date_time(out, unix_seconds);
  out += 'Z';
  return out;
}

std::string rfc3339_micros(std::int64_t unix_micros) {
  const std::int64_t seconds = floor_div(unix_micros, 1000000);
  std::string out;
  out.reserve(27);
  append_date_time(out, seconds);
  out += '.';
  append_digits(out, static_cast<std::uint64_t>(unix_micros - seconds * 1000000), 6);
  out += 'Z';
  return out;
}

}  // namespace platform::text
