// Time texts: the database form "YYYY-MM-DD HH:MM:SS" (UTC) and RFC 3339 UTC
// ("2026-01-02T03:04:05Z", with a fraction only when it is not zero).
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tavio::timefmt {
using TimePoint = std::chrono::system_clock::time_point;

std::string dbTime(TimePoint t);
std::string nowDB();
std::string rfc3339(TimePoint t);
std::string nowRFC3339();
// Parses the database form (also accepts a "T" separator and a trailing "Z").
std::optional<TimePoint> parseDB(std::string_view s);
// Parses RFC 3339 with an optional fraction and a Z or +hh:mm offset.
std::optional<TimePoint> parseRFC3339(std::string_view s);
// The database text converted to RFC 3339 UTC; empty stays empty; an
// unreadable text is returned as it is.
std::string dbToRFC3339(std::string_view s);
}  // namespace tavio::timefmt
