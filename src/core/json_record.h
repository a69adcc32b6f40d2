// Declarative readers of JSON records: a decoder is a table of its fields,
// each a key, the member it fills and whether it must be there; the table is
// read in one of the modes of json::Fields (strict: an unknown key is an
// error; lenient: unknown keys are ignored).
//
//   Status decode(const Json& j, Profile& out) {
//     static const json::Record<Profile> record("Profile", json::Mode::Lenient, {
//         json::field("user_id", &Profile::user_id, json::Need::Required),
//         json::field("phone", &Profile::phone),
//         json::list("devices", &Profile::devices),          // elements read by their decode()
//         json::record("address", &Profile::address, addressRecord),
//     });
//     return record.read(j, out);
//   }
//
// Fields are read in table order and the first error ends the read. A null
// value counts as absent: the member keeps its value, and a required field
// is missing. Errors name the field: `json: missing field "user_id"`,
// `json: cannot read "phone" as string`, `json: cannot read "devices" as a
// list`, `json: cannot read Profile from a non-object`.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json.h"

namespace tavio::json {

inline const ErrorId ErrMissingField{"missing field"};

enum class Need { Optional, Required };

// One row of a record's table: reads its key from the fields into the record.
template <class T>
struct Field {
  std::function<Status(Fields&, T&)> read;
};

namespace detail {
Status missingField(std::string_view key);
Status notAnObject(std::string_view what);
Status notAList(std::string_view key);

// Looks the key up (marking it used); nullptr for an absent or null value,
// an error for a required one.
Result<const Json*> present(Fields& f, std::string_view key, Need need);

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// The element reader a list uses when none is given: the element type's own
// decode(const Json&, E&), found by argument-dependent lookup.
struct AdlDecode {
  template <class E>
  Status operator()(const Json& v, E& out) const {
    return decode(v, out);
  }
};
}  // namespace detail

template <class T>
class Record {
 public:
  // `what` names the record in the error for a value that is not an object.
  // With nullIsEmpty a null value reads as an empty record (nothing changes);
  // without, it is refused like any other non-object.
  Record(std::string_view what, Mode mode, std::initializer_list<Field<T>> fields, bool nullIsEmpty = true)
      : what_(what), mode_(mode), nullIsEmpty_(nullIsEmpty), fields_(fields) {}

  Status read(const Json& j, T& out) const {
    if (j.is_null() && nullIsEmpty_) return {};
    if (!j.is_object()) return detail::notAnObject(what_);
    Fields f(j, mode_, false);
    TRY_STATUS(readFields(f, out));
    return f.finish();
  }
  Status operator()(const Json& j, T& out) const { return read(j, out); }

  // The table's fields out of fields opened by someone else (a record whose
  // fields stand beside those of another, see embed()).
  Status readFields(Fields& f, T& out) const {
    for (const auto& field : fields_) TRY_STATUS(field.read(f, out));
    return {};
  }

 private:
  std::string what_;
  Mode mode_;
  bool nullIsEmpty_;
  std::vector<Field<T>> fields_;
};

// A value that Fields::get reads: text, bool, int, std::int64_t, double, a
// list of texts, any JSON value (copied), or std::optional of one of those.
template <class T, class M>
Field<T> field(std::string_view key, M T::*member, Need need = Need::Optional) {
  return {[key, member, need](Fields& f, T& out) -> Status {
    if (need == Need::Required) TRY_STATUS(detail::present(f, key, need));
    return f.get(key, out.*member);
  }};
}

// A nested record, read by `read` (a Record<M>, or any
// Status(const Json&, M&); by default M's own decode()).
template <class T, class M, class R = detail::AdlDecode>
Field<T> record(std::string_view key, M T::*member, R read = {}, Need need = Need::Optional) {
  return {[key, member, need, read = std::move(read)](Fields& f, T& out) -> Status {
    TRY(const Json* v, detail::present(f, key, need));
    if (!v) return {};
    return read(*v, out.*member);
  }};
}

// A list value: each element read by `read` as in record() below, a null
// element read as an empty element; null leaves `out` as it is. `out`
// changes only when the whole list reads; `key` names the list in errors.
template <class E, class R = detail::AdlDecode>
Status readList(const Json& v, std::vector<E>& out, std::string_view key, const R& read = R{}) {
  if (v.is_null()) return {};
  if (!v.is_array()) return detail::notAList(key);
  std::vector<E> items;
  items.reserve(v.size());
  for (const Json& e : v) {
    E item{};
    if (!e.is_null()) TRY_STATUS(read(e, item));
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

// A list member (std::vector<E>, or std::optional of one, set only when the
// list is there), read by readList.
template <class T, class L, class R = detail::AdlDecode>
Field<T> list(std::string_view key, L T::*member, R read = {}, Need need = Need::Optional) {
  return {[key, member, need, read = std::move(read)](Fields& f, T& out) -> Status {
    TRY(const Json* v, detail::present(f, key, need));
    if (!v) return {};
    if constexpr (detail::IsVector<L>::value) {
      return readList(*v, out.*member, key, read);
    } else {
      typename L::value_type items;
      TRY_STATUS(readList(*v, items, key, read));
      out.*member = std::move(items);
      return {};
    }
  }};
}

// A value with a rule of its own: `read(value, record)` runs only when the
// value is there and not null.
template <class T, class R>
Field<T> custom(std::string_view key, R read, Need need = Need::Optional) {
  return {[key, need, read = std::move(read)](Fields& f, T& out) -> Status {
    TRY(const Json* v, detail::present(f, key, need));
    if (!v) return {};
    return read(*v, out);
  }};
}

// The fields of another record that stand at the same level as this one's
// (a record that carries a shared block of fields).
template <class T, class M>
Field<T> embed(M T::*member, const Record<M>& fields) {
  return {[member, &fields](Fields& f, T& out) -> Status { return fields.readFields(f, out.*member); }};
}

// Element readers for lists of plain values.
Status readText(const Json& v, std::string& out);
Status readValue(const Json& v, Json& out);

}  // namespace tavio::json
