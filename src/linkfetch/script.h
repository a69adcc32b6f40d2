// The page script that the fetch window runs on a work's page, and the
// reading of its answers into a checked list of video addresses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "linkfetch/link.h"

namespace tavio::linkfetch {

// One answer of the page script: exactly one of ok, wait, login, fatal is set.
struct Result {
  bool ok = false;
  bool wait = false;
  bool login = false;
  bool fatal = false;
  std::string message;
  std::string id;
  std::string title;
  std::string author;
  double duration = 0;  // seconds
  std::string cover;
  std::vector<std::string> urls;
};
Json toJson(const Result& r);

inline constexpr int kMaxVideoURLs = 6;
inline constexpr double kMaxDurationSeconds = 21600;

// The expression evaluated every 1.5 s in the work's page; it answers the
// JSON text of a Result (as a string value).
std::string Script(const Link& link);

// The window reports a script's value as JSON text; the script's value is a
// string, so the report is a string literal: its content, else the raw text.
std::string DecodeScriptResult(std::string_view raw);

// Reads one answer; an ok answer keeps only the platform's CDN addresses.
tavio::Result<Result> ParseResult(std::string_view platform, std::string_view text);

}  // namespace tavio::linkfetch
