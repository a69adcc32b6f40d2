/*
 * Holds the error builders, key lookup and plain element readers that the header's field templates
 * call.
 */
#include "core/json_record.h"

#include "core/format.h"

namespace tavio::json {

namespace detail {

Status missingField(std::string_view key) {
  return fail(Error(format("json: missing field %q", key), ErrMissingField));
}

Status notAnObject(std::string_view what) {
  return fail(Error("json: cannot read " + std::string(what) + " from a non-object", ErrType));
}

Status notAList(std::string_view key) { return fail(Error(format("json: cannot read %q as a list", key), ErrType)); }

Result<const Json*> present(Fields& f, std::string_view key, Need need) {
  const Json* v = f.find(key);
  // From here null and absent look alike, but find has already marked the key used, so strict
  // finish() accepts an optional null.
  if (v && v->is_null()) v = nullptr;
  if (!v && need == Need::Required) return fail(missingField(key).error());
  return v;
}

}  // namespace detail

Status readText(const Json& v, std::string& out) {
  // Checked first because get would throw on another type; out stays untouched on failure.
  if (!v.is_string()) return fail(Error("json: cannot read a list element as string", ErrType));
  out = v.get<std::string>();
  return {};
}

Status readValue(const Json& v, Json& out) {
  out = v;
  return {};
}

}  // namespace tavio::json
