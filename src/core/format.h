// One formatter for message templates written with printf-like verbs:
// %v %s %d %q %x %X %f %g %t %w %%, with flags (-, 0, +, space), width and
// precision (%02d, %.3f, %-8s). %w formats an Error's message and, in
// `errorf`, makes that error the cause of the result.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/error.h"

namespace tavio {

struct FmtArg {
  std::variant<std::int64_t, std::uint64_t, double, std::string_view, bool, const Error*, std::string> v;
  FmtArg(const Error& e) : v(&e) {}
  FmtArg(const std::string& s) : v(std::string_view(s)) {}
  FmtArg(std::string_view s) : v(s) {}
  FmtArg(const char* s) : v(std::string_view(s ? s : "")) {}
  FmtArg(bool b) : v(b) {}
  FmtArg(double d) : v(d) {}
  FmtArg(float d) : v(static_cast<double>(d)) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
  FmtArg(T i) : v(static_cast<std::int64_t>(i)) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  FmtArg(T i) : v(static_cast<std::uint64_t>(i)) {}
};

std::string vformat(std::string_view tmpl, const std::vector<FmtArg>& args);

template <class... A>
std::string format(std::string_view tmpl, A&&... args) {
  return vformat(tmpl, std::vector<FmtArg>{FmtArg(std::forward<A>(args))...});
}

// An Error with the formatted message; the first Error given for a %w verb
// becomes its cause, so its identity and detail stay recognisable.
Error verrorf(std::string_view tmpl, const std::vector<FmtArg>& args);

template <class... A>
Error errorf(std::string_view tmpl, A&&... args) {
  return verrorf(tmpl, std::vector<FmtArg>{FmtArg(std::forward<A>(args))...});
}

// Go-style quoting of a string (%q): double quotes, escapes for control
// characters, quotes and backslashes; valid UTF-8 stays as it is.
std::string quote(std::string_view s);

}  // namespace tavio
