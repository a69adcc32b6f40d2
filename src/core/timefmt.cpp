/*
 * Converts clock time points to and from the database and RFC 3339 texts, in UTC. Formatting
 * floors to whole seconds before splitting into calendar fields; parsing checks characters at
 * fixed positions and then lets one shared helper validate the date and build the time point.
 * Unreadable input comes back as nullopt, except in the text-to-text conversion, which tries both
 * parsers and falls back to its input.
 */
#include "core/timefmt.h"

#include <cstdio>
#include <ctime>

namespace tavio::timefmt {
using namespace std::chrono;

static std::tm utcTm(TimePoint t) {
  std::time_t tt = system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r fills our own struct, so threads do not share a static buffer as with gmtime.
  gmtime_r(&tt, &tm);
  return tm;
}

std::string dbTime(TimePoint t) {
  // Floor rounds down also before 1970: half a second before the epoch becomes 23:59:59, not
  // 00:00:00.
  auto secs = floor<seconds>(t);
  std::tm tm = utcTm(secs);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string nowDB() { return dbTime(system_clock::now()); }

std::string rfc3339(TimePoint t) {
  auto secs = floor<seconds>(t);
  // Because secs was floored, the rest is never negative, also for times before 1970.
  auto frac = duration_cast<nanoseconds>(t - secs).count();
  std::tm tm = utcTm(secs);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string s = buf;
  if (frac > 0) {
    char f[32];
    // Nine padded digits keep leading zeros; trailing ones are then stripped, so 500000000 ends as
    // ".5". The loop stops because frac > 0 guarantees a non-zero digit.
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    s += fs;
  }
  s += 'Z';
  return s;
}

std::string nowRFC3339() { return rfc3339(floor<seconds>(system_clock::now())); }

// Reads exactly n ASCII digits, with no sign or space, and sets out only on success.
static bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

static std::optional<TimePoint> fromFields(int Y, int M, int D, int h, int m, int sec) {
  // Lower bounds for the time fields are not needed, since digits() yields no negative number.
  // Second 60 is accepted for leap seconds and rolls over: 23:59:60 becomes 00:00:00 of the next
  // day.
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  auto ymd = year{Y} / month{static_cast<unsigned>(M)} / day{static_cast<unsigned>(D)};
  // Catches days the month does not have, such as 31 April or 29 February outside a leap year.
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd} + hours{h} + minutes{m} + seconds{sec};
}

std::optional<TimePoint> parseDB(std::string_view s) {
  int Y, M, D, h, m, sec;
  // Must come first: the separators below are indexed without a further length check.
  if (s.size() < 19) return std::nullopt;
  if (!digits(s, 0, 4, Y) || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' || !digits(s, 8, 2, D) ||
      (s[10] != ' ' && s[10] != 'T') || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, m) ||
      s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  std::string_view rest = s.substr(19);
  if (!rest.empty() && rest != "Z") return std::nullopt;
  return fromFields(Y, M, D, h, m, sec);
}

std::optional<TimePoint> parseRFC3339(std::string_view s) {
  int Y, M, D, h, m, sec;
  if (s.size() < 20) return std::nullopt;
  if (!digits(s, 0, 4, Y) || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' || !digits(s, 8, 2, D) ||
      (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, m) ||
      s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  size_t i = 19;
  long long nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are consumed but ignored, so the fraction is cut, not rounded.
      if (n < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++n;
      }
      ++i;
    }
    if (n == 0) return std::nullopt;
    // Scales to nanoseconds: ".25" gives 25 with n = 2, and seven more steps make it 250000000.
    while (n < 9) {
      nanos *= 10;
      ++n;
    }
  }
  auto base = fromFields(Y, M, D, h, m, sec);
  if (!base) return std::nullopt;
  TimePoint t = *base + duration_cast<system_clock::duration>(nanoseconds(nanos));
  if (i >= s.size()) return std::nullopt;
  if (s[i] == 'Z' || s[i] == 'z') {
    return i + 1 == s.size() ? std::optional(t) : std::nullopt;
  }
  if (s[i] != '+' && s[i] != '-') return std::nullopt;
  int oh, om;
  // The length test comes first because s[i + 3] relies on it; it also refuses anything after the
  // offset.
  if (i + 6 != s.size() || !digits(s, i + 1, 2, oh) || s[i + 3] != ':' || !digits(s, i + 4, 2, om))
    return std::nullopt;
  auto off = hours{oh} + minutes{om};
  // The text holds local time, so a positive offset is subtracted: 12:00+02:00 is 10:00 UTC.
  return s[i] == '+' ? t - off : t + off;
}

std::string dbToRFC3339(std::string_view s) {
  if (s.empty()) return {};
  if (auto t = parseDB(s)) return rfc3339(*t);
  if (auto t = parseRFC3339(s)) return rfc3339(*t);
  return std::string(s);
}

}  // namespace tavio::timefmt
