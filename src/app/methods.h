// The method table: the one allow-list of bound methods the page can call.
// The bridge object that the page gets from getGoApp() has exactly one
// function per name in this table, on both roads (desktop and browser).
//
// Adding methods (from a file of the feature's folder, e.g. src/app/cloud/cloud_methods.cpp):
//
//   #include "app/methods.h"
//   namespace tavio::app {
//   namespace {
//   Result<std::string> GetStoragePath(App& app) { ... }
//   Result<Json> ListProjects(App& app, std::string category) { ... }
//   Status DeleteProject(App& app, const std::string& id) { ... }   // resolves to null
//   }  // namespace
//   TAVIO_BIND(GetStoragePath);
//   TAVIO_BIND(ListProjects);
//   TAVIO_BIND_AS("DeleteProject", DeleteProject);
//   }  // namespace tavio::app
//
// Calling convention:
//  * Arguments are positional JSON values, one per parameter after `App&`;
//    the count must match. A JSON null (the page's undefined or null) becomes
//    the zero value of the parameter's type.
//  * Parameter types understood: std::string, bool, int, std::int64_t, double,
//    Json (anything, copied), std::vector<T> and std::optional<T> of those, and
//    record types with an ADL `Status fromJson(const Json&, T&)` (unknown keys
//    ignored, missing keys zero), else nlohmann's from_json.
//  * Results: Result<T> resolves the page's promise with T as JSON (an ADL
//    `Json toJson(const T&)` when there is one, else nlohmann's to_json; an
//    empty vector is [], never null); Status resolves with null.
//  * An error rejects the page's promise with Error(text), the text being
//    exactly the error's message(): build it with the Part's own template.
//  * Methods run on worker threads, concurrently, never on the GTK thread.
//    Use app.ctx for background work; take the field's own lock.
//
// The app library is linked as a whole archive, so the registrations in every
// file of src/app run at start; a method file needs no other wiring.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/app.h"
#include "core/error.h"
#include "core/format.h"
#include "core/json.h"

namespace tavio::app {

// A method takes its arguments whole, so that it can keep their texts and
// records without copying them.
using MethodFn = std::function<Result<Json>(App&, Json args)>;

class MethodTable {
 public:
  // Adds a method; a second method of the same name is a programming error
  // and stops the program at start.
  void add(std::string name, MethodFn fn);
  const MethodFn* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // The names, sorted.
  std::vector<std::string> names() const;
  std::size_t size() const { return fns_.size(); }

 private:
  std::vector<std::pair<std::string, MethodFn>> fns_;  // sorted by name
};

// The table that TAVIO_BIND fills.
MethodTable& globalMethods();

struct MethodRegistrar {
  MethodRegistrar(const char* name, MethodFn fn) { globalMethods().add(name, std::move(fn)); }
};

// ---- argument decoding ----

Error argTypeError(std::size_t index, std::string_view expected);
// An argument whose content its record type cannot read.
Error argContentError(std::size_t index);
// True when err is, or wraps, a developer's text that the page must not
// show as it is: a JSON reading error ("json: …") or a database engine error.
bool isDeveloperText(const Error& err);
// The page's text for a bound method's error: the error's message, with a
// developer's text in it (a JSON reader's, the database engine's, the
// transport's, the system's own text for a failed file operation, a media
// tool's output) told as a Chinese sentence of what failed.
std::string pageErrorText(const Error& err);
// The page's text for an error text made earlier and kept (a task's stored
// error, a log line): a transport's or reader's developer text, the system's
// text and a media tool's output told as a fresh error's are (a tool's output
// by its last line of what went wrong), and a service's code left out (a
// fresh error keeps it, for the page to tell the codes it knows).
std::string pageStoredText(std::string_view stored);
// Tells every stored error text of a method's result through pageStoredText:
// the strings under "error_message", "error", "last_error" and
// "transcript_error", and the message of a log line (an object with "level").
void tellStoredErrors(Json& value);

template <class T, class = void>
struct ArgCodec;

template <class T>
struct ArgCodec<T, std::enable_if_t<std::is_same_v<T, std::string>>> {
  static Result<T> decode(const Json& v, std::size_t i) {
    if (v.is_null()) return std::string();
    if (!v.is_string()) return fail(argTypeError(i, "文本"));
    return v.get<std::string>();
  }
  static Result<T> decode(Json&& v, std::size_t i) {
    if (!v.is_string()) return decode(std::as_const(v), i);
    return std::move(v.get_ref<std::string&>());
  }
};
template <>
struct ArgCodec<bool> {
  static Result<bool> decode(const Json& v, std::size_t i) {
    if (v.is_null()) return false;
    if (!v.is_boolean()) return fail(argTypeError(i, "布尔值"));
    return v.get<bool>();
  }
};
template <class T>
struct ArgCodec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Result<T> decode(const Json& v, std::size_t i) {
    if (v.is_null()) return T{0};
    if (v.is_number_integer()) {
      if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return fail(argTypeError(i, "整数"));
        return static_cast<T>(u);
      }
      auto n = v.get<std::int64_t>();
      if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          n > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        return fail(argTypeError(i, "整数"));
      return static_cast<T>(n);
    }
    // JavaScript numbers: 5.0 arrives as 5, but accept an exact float too.
    if (v.is_number_float()) {
      // Within T's range before the conversion, which is undefined outside it
      // (the largest value of a 64-bit T rounds up to the power of two above).
      double d = v.get<double>();
      if (std::trunc(d) == d && d >= static_cast<double>(std::numeric_limits<T>::min()) &&
          d < static_cast<double>(std::numeric_limits<T>::max()) + 1.0)
        return static_cast<T>(d);
    }
    return fail(argTypeError(i, "整数"));
  }
};
template <>
struct ArgCodec<double> {
  static Result<double> decode(const Json& v, std::size_t i) {
    if (v.is_null()) return 0.0;
    if (!v.is_number()) return fail(argTypeError(i, "数字"));
    return v.get<double>();
  }
};
template <>
struct ArgCodec<Json> {
  static Result<Json> decode(const Json& v, std::size_t) { return v; }
  static Result<Json> decode(Json&& v, std::size_t) { return std::move(v); }
};
template <class T>
struct ArgCodec<std::vector<T>> {
  static Result<std::vector<T>> decode(const Json& v, std::size_t i) {
    std::vector<T> out;
    if (v.is_null()) return out;
    if (!v.is_array()) return fail(argTypeError(i, "列表"));
    out.reserve(v.size());
    for (const auto& e : v) {
      auto r = ArgCodec<T>::decode(e, i);
      if (!r) return fail(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  }
};
template <class T>
struct ArgCodec<std::optional<T>> {
  static Result<std::optional<T>> decode(const Json& v, std::size_t i) {
    if (v.is_null()) return std::optional<T>();
    auto r = ArgCodec<T>::decode(v, i);
    if (!r) return fail(r.error());
    return std::optional<T>(std::move(*r));
  }
};

namespace detail {
template <class T, class = void>
struct HasFromJson : std::false_type {};
template <class T>
struct HasFromJson<T, std::void_t<decltype(fromJson(std::declval<const Json&>(), std::declval<T&>()))>>
    : std::true_type {};
template <class T, class = void>
struct HasToJson : std::false_type {};
template <class T>
struct HasToJson<T, std::void_t<decltype(toJson(std::declval<const T&>()))>> : std::true_type {};
template <class T>
inline constexpr bool isBuiltinArg = std::is_same_v<T, std::string> || std::is_arithmetic_v<T> || std::is_same_v<T, Json>;
template <class T>
struct IsVectorOrOptional : std::false_type {};
template <class T>
struct IsVectorOrOptional<std::vector<T>> : std::true_type {};
template <class T>
struct IsVectorOrOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

// Record types: ADL fromJson, else nlohmann's from_json.
template <class T>
struct ArgCodec<T, std::enable_if_t<std::is_class_v<T> && !detail::isBuiltinArg<T> && !detail::IsVectorOrOptional<T>::value>> {
  static Result<T> decode(const Json& v, std::size_t i) {
    T out{};
    if (v.is_null()) return out;
    if constexpr (detail::HasFromJson<T>::value) {
      auto st = fromJson(v, out);
      if (!st) return fail(isDeveloperText(st.error()) ? argContentError(i) : st.error());
      return out;
    } else {
      try {
        v.get_to(out);
      } catch (const std::exception&) {
        return fail(argTypeError(i, "对象"));
      }
      return out;
    }
  }
};

// ---- result encoding ----
template <class T>
Json encodeResult(const T& v);

template <class T>
Json encodeResult(const std::vector<T>& v) {
  Json a = Json::array();
  for (const auto& e : v) a.push_back(encodeResult(e));
  return a;
}
template <class T>
Json encodeResult(const std::optional<T>& v) {
  return v ? encodeResult(*v) : Json();
}
template <class T>
Json encodeResult(const T& v) {
  if constexpr (detail::HasToJson<T>::value) {
    return toJson(v);
  } else {
    return Json(v);
  }
}

Error argCountError(std::size_t want, std::size_t got);

namespace detail {
template <class... A, std::size_t... I>
Result<std::tuple<A...>> decodeArgs(Json& args, std::index_sequence<I...>) {
  std::tuple<std::optional<A>...> vals;
  std::optional<Error> err;
  auto one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
    if (err) return;
    using T = std::tuple_element_t<K, std::tuple<A...>>;
    // Each argument is taken out of the array: texts and records are moved.
    auto r = ArgCodec<T>::decode(std::move(args[K]), K);
    if (!r) {
      err = r.error();
    } else {
      std::get<K>(vals) = std::move(*r);
    }
  };
  (one(std::integral_constant<std::size_t, I>{}), ...);
  (void)one;
  if (err) return fail(*err);
  return std::tuple<A...>{std::move(*std::get<I>(vals))...};
}
}  // namespace detail

// Wraps a typed function `Result<R> fn(App&, A...)` or `Status fn(App&, A...)`.
template <class R, class... P>
MethodFn bindMethod(R (*fn)(App&, P...)) {
  return [fn](App& app, Json args) -> Result<Json> {
    if (!args.is_array() || args.size() != sizeof...(P)) {
      return fail(argCountError(sizeof...(P), args.is_array() ? args.size() : 0));
    }
    auto decoded = detail::decodeArgs<std::decay_t<P>...>(args, std::index_sequence_for<P...>{});
    if (!decoded) return fail(decoded.error());
    auto out = std::apply([&](auto&&... a) { return fn(app, std::move(a)...); }, std::move(*decoded));
    if (!out) return fail(out.error());
    if constexpr (std::is_void_v<typename R::value_type>) {
      return Json();
    } else {
      return encodeResult(*out);
    }
  };
}

// The revision of what a polled read answers, from the read's own arguments;
// it must be cheap (no reading of the record itself) and change with every
// change the read would show.
using RevisionFn = Result<std::string> (*)(App&, const Json& args);

// What changed of a polled read's answer since the revision the page names
// (another than the record's now): an object with "changes": true that the
// page merges into the answer it holds, or nothing when it must be read whole.
using ChangesFn = Result<std::optional<Json>> (*)(App&, const Json& args, std::string_view since);

// What changed from one answer of a read to the next, as a patch the page
// puts into the answer it holds (applyPatch in drama/kit.js); nothing when
// they are equal. A patch node is {"=": value} (the value in place of what
// was there), {"{}": {key: node}, "-": [keys gone]} (an object's members), or
// {"[]": {"key": name, "items": {key: node}, "order": [keys]}} (a list of
// records told apart by their "id", "number" or "shot_id": the records that
// changed or came, and the keys in their new order when the list's keys or
// their order changed).
std::optional<Json> answerPatch(const Json& before, const Json& after);

// The answers of the polled reads that tell their changes by patches, kept
// by the read and its arguments and the revision they were read at, the
// newest few: `held` answers the one a page names, `keep` records one (an
// answer that differs from one kept for the same revision makes that
// revision unusable: it is read whole).
std::optional<Json> heldAnswer(App& app, const std::string& read, std::string_view revision);
void keepAnswer(App& app, const std::string& read, const std::string& revision, const Json& answer);

// A read that the page polls. The page may send, after the read's own
// arguments, the "revision" of its last answer: when the record still has it
// the answer is only {"unchanged": true, "revision": ...} and the read does not
// run; when it moved and the read tells its changes, the answer is those
// changes; otherwise (and without one) the read answers as usual. Every
// answer carries the "revision" it was read at. The revision is taken before
// the read, so a change made during it shows at the next poll.
//
// With `patched`, a moved record whose answer at the page's revision is kept
// (heldAnswer) is read and answered as {"changes": true, "patch": ...}.
template <class R, class... P>
MethodFn bindPolled(R (*fn)(App&, P...), RevisionFn revision, ChangesFn changes = nullptr, bool patched = false) {
  return [read = bindMethod(fn), revision, changes, patched, tag = std::to_string(reinterpret_cast<std::uintptr_t>(fn))](
             App& app, Json args) -> Result<Json> {
    std::string since;
    if (args.is_array() && args.size() == sizeof...(P) + 1) {
      if (args.back().is_string()) since = args.back().get<std::string>();
      else if (!args.back().is_null()) return fail(argTypeError(sizeof...(P), "文本"));
      args.erase(args.end() - 1);
    }
    std::string now;
    if (args.is_array() && args.size() == sizeof...(P)) {
      auto r = revision(app, args);
      if (r) now = std::move(*r);
    }
    if (!now.empty() && since == now) return Json{{"unchanged", true}, {"revision", now}};
    if (!now.empty() && !since.empty() && changes) {
      // A failure of the changes is left to the whole read to tell.
      if (auto delta = changes(app, args, since); delta && *delta && (*delta)->is_object()) {
        (**delta)["revision"] = now;
        return std::move(**delta);
      }
    }
    const std::string key = patched ? tag + json::encode(args) : std::string();
    TRY(Json out, read(app, std::move(args)));
    if (!now.empty() && out.is_object()) {
      if (patched) {
        std::optional<Json> held = since.empty() ? std::nullopt : heldAnswer(app, key, since);
        keepAnswer(app, key, now, out);
        if (held) {
          std::optional<Json> patch = answerPatch(*held, out);
          return Json{{"changes", true}, {"patch", patch ? std::move(*patch) : Json::object()}, {"revision", now}};
        }
      }
      out["revision"] = now;
    }
    return out;
  };
}

}  // namespace tavio::app

#define TAVIO_METHOD_CONCAT2(a, b) a##b
#define TAVIO_METHOD_CONCAT(a, b) TAVIO_METHOD_CONCAT2(a, b)
// Registers `fn` under the name `name` (a string literal).
#define TAVIO_BIND_AS(name, fn)                                                                 \
  static const ::tavio::app::MethodRegistrar TAVIO_METHOD_CONCAT(tavio_method_, __COUNTER__)( \
      name, ::tavio::app::bindMethod(&fn))
// Registers function `Name` under its own name.
#define TAVIO_BIND(Name) TAVIO_BIND_AS(#Name, Name)
// Registers the polled read `Name` with its revision function.
#define TAVIO_BIND_POLLED(Name, revision)                                                         \
  static const ::tavio::app::MethodRegistrar TAVIO_METHOD_CONCAT(tavio_method_, __COUNTER__)( \
      #Name, ::tavio::app::bindPolled(&Name, revision))
// The same, a moved record answered by a patch of its answer when it can be.
#define TAVIO_BIND_POLLED_PATCHED(Name, revision)                                                 \
  static const ::tavio::app::MethodRegistrar TAVIO_METHOD_CONCAT(tavio_method_, __COUNTER__)( \
      #Name, ::tavio::app::bindPolled(&Name, revision, nullptr, true))
// The same with the function that tells its changes since a revision.
#define TAVIO_BIND_POLLED_CHANGES(Name, revision, changes)                                        \
  static const ::tavio::app::MethodRegistrar TAVIO_METHOD_CONCAT(tavio_method_, __COUNTER__)( \
      #Name, ::tavio::app::bindPolled(&Name, revision, changes))
