#include "drama/ai_result.h"

#include "core/utf8.h"

namespace tavio::drama {

namespace {

using json::Fields;
using json::Mode;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The length of the JSON value that starts `text` at `i` (after blanks):
// objects and lists up to their matching bracket, strings to their closing
// quote, other values up to the next blank or structural character. 0 when
// the value never ends.
size_t valueEnd(std::string_view text, size_t i) {
  if (i >= text.size()) return 0;
  char first = text[i];
  if (first == '{' || first == '[') {
    int depth = 0;
    bool inString = false;
    for (size_t j = i; j < text.size(); ++j) {
      char c = text[j];
      if (inString) {
        if (c == '\\') ++j;
        else if (c == '"') inString = false;
        continue;
      }
      if (c == '"') inString = true;
      else if (c == '{' || c == '[') ++depth;
      else if (c == '}' || c == ']') {
        if (--depth == 0) return j + 1;
      }
    }
    return 0;
  }
  if (first == '"') {
    for (size_t j = i + 1; j < text.size(); ++j) {
      if (text[j] == '\\') ++j;
      else if (text[j] == '"') return j + 1;
    }
    return 0;
  }
  size_t j = i;
  while (j < text.size() && !isBlank(text[j]) && text[j] != '{' && text[j] != '[' && text[j] != '"' &&
         text[j] != ',' && text[j] != ':' && text[j] != '}' && text[j] != ']')
    ++j;
  return j;
}

Status wrongType(std::string_view what) { return fail(Error(std::string("json: cannot read ") + std::string(what), json::ErrType)); }

Status requireObject(const Json& j, std::string_view what) {
  if (!j.is_object()) return wrongType(what);
  return {};
}

// A list of records: null leaves the list as it is, any element is decoded by
// `one` (a null element reads as an empty record).
template <class T, class F>
Status readListValue(const Json* v, std::string_view key, std::vector<T>& out, F one) {
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return wrongType(key);
  std::vector<T> items;
  items.reserve(v->size());
  for (const Json& e : *v) {
    T item{};
    if (!e.is_null()) TRY_STATUS(one(e, item));
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

template <class T, class F>
Status readList(Fields& f, std::string_view key, std::vector<T>& out, F one) {
  return readListValue(f.find(key), key, out, one);
}

template <class T, class F>
Status readOptionalList(Fields& f, std::string_view key, std::optional<std::vector<T>>& out, F one) {
  const Json* v = f.find(key);
  if (!v || v->is_null()) return {};
  std::vector<T> items;
  TRY_STATUS(readListValue(v, key, items, one));
  out = std::move(items);
  return {};
}

Status readStrings(Fields& f, std::string_view key, std::vector<std::string>& out) {
  return readList(f, key, out, [&](const Json& e, std::string& s) -> Status {
    if (!e.is_string()) return wrongType(key);
    s = e.get<std::string>();
    return {};
  });
}

Status decodeCrop(const Json& j, Crop& c) {
  TRY_STATUS(requireObject(j, "crop"));
  Fields f(j, Mode::Strict, false);
  TRY_STATUS(f.get("x", c.x));
  TRY_STATUS(f.get("y", c.y));
  TRY_STATUS(f.get("width", c.width));
  TRY_STATUS(f.get("height", c.height));
  return f.finish();
}

}  // namespace

Status decodeAnswer(const Json& j, PlotAnswer& out) {
  TRY_STATUS(requireObject(j, "answer"));
  Fields f(j, Mode::Strict, false);
  TRY_STATUS(f.get("summary", out.summary));
  TRY_STATUS(readList(f, "characters", out.characters, [](const Json& e, PlotAnswer::Cast& c) -> Status {
    TRY_STATUS(requireObject(e, "characters"));
    Fields g(e, Mode::Strict, false);
    TRY_STATUS(g.get("name", c.name));
    TRY_STATUS(g.get("description", c.description));
    return g.finish();
  }));
  TRY_STATUS(readStrings(f, "conflicts", out.conflicts));
  TRY_STATUS(readList(f, "timeline", out.timeline, [](const Json& e, PlotAnswer::Event& ev) -> Status {
    TRY_STATUS(requireObject(e, "timeline"));
    Fields g(e, Mode::Strict, false);
    TRY_STATUS(g.get("start_seconds", ev.start_seconds));
    TRY_STATUS(g.get("end_seconds", ev.end_seconds));
    TRY_STATUS(g.get("text", ev.text));
    return g.finish();
  }));
  return f.finish();
}

Status decodeAnswer(const Json& j, OutlineAnswer& out) {
  TRY_STATUS(requireObject(j, "answer"));
  Fields f(j, Mode::Strict, false);
  TRY_STATUS(f.get("synopsis", out.synopsis));
  TRY_STATUS(f.get("script", out.script));
  return f.finish();
}

Status decodeAnswer(const Json& j, SegmentsAnswer& out) {
  TRY_STATUS(requireObject(j, "answer"));
  Fields f(j, Mode::Strict, false);
  TRY_STATUS(readList(f, "segments", out.segments, [](const Json& e, SegmentsAnswer::Segment& s) -> Status {
    TRY_STATUS(requireObject(e, "segments"));
    Fields g(e, Mode::Strict, false);
    TRY_STATUS(g.get("summary", s.summary));
    TRY_STATUS(readList(g, "shots", s.shots, [](const Json& x, SegmentsAnswer::Shot& shot) -> Status {
      TRY_STATUS(requireObject(x, "shots"));
      Fields h(x, Mode::Strict, false);
      TRY_STATUS(h.get("start_seconds", shot.start_seconds));
      TRY_STATUS(h.get("end_seconds", shot.end_seconds));
      TRY_STATUS(h.get("speaker", shot.speaker));
      TRY_STATUS(h.get("dialogue", shot.dialogue));
      TRY_STATUS(h.get("prompt", shot.prompt));
      return h.finish();
    }));
    return g.finish();
  }));
  return f.finish();
}

Status decodeAnswer(const Json& j, RiskAnswer& out) {
  TRY_STATUS(requireObject(j, "answer"));
  Fields f(j, Mode::Strict, false);
  TRY_STATUS(readOptionalList(f, "findings", out.findings, [](const Json& e, RiskAnswer::Finding& x) -> Status {
    TRY_STATUS(requireObject(e, "findings"));
    Fields g(e, Mode::Strict, false);
    TRY_STATUS(g.get("shot_id", x.shot_id));
    TRY_STATUS(g.get("field", x.field));
    TRY_STATUS(g.get("category", x.category));
    TRY_STATUS(g.get("reason", x.reason));
    TRY_STATUS(g.get("after", x.after));
    return g.finish();
  }));
  return f.finish();
}

Status decodeAnswer(const Json& j, PortraitsAnswer& out) {
  TRY_STATUS(requireObject(j, "answer"));
  Fields f(j, Mode::Strict, false);
  TRY_STATUS(
      readOptionalList(f, "characters", out.characters, [](const Json& e, PortraitsAnswer::Portrait& p) -> Status {
        TRY_STATUS(requireObject(e, "characters"));
        Fields g(e, Mode::Strict, false);
        TRY_STATUS(g.get("frame_id", p.frame_id));
        TRY_STATUS(g.get("name", p.name));
        TRY_STATUS(g.get("description", p.description));
        if (const Json* c = g.find("crop"); c && !c->is_null()) TRY_STATUS(decodeCrop(*c, p.crop));
        return g.finish();
      }));
  return f.finish();
}

Status decodeResultWith(std::string_view raw, const std::function<Status(const Json&)>& decode) {
  if (raw.empty() || raw.size() > kMaxModelResult) return fail(kResultEmptyOrLong);
  size_t start = 0;
  while (start < raw.size() && isBlank(raw[start])) ++start;
  size_t end = valueEnd(raw, start);
  if (end == 0 || end == start) return fail(kResultMalformed);
  auto value = json::parse(raw.substr(start, end - start));
  if (!value) return fail(kResultMalformed);
  if (!decode(*value)) return fail(kResultMalformed);
  for (size_t i = end; i < raw.size(); ++i)
    if (!isBlank(raw[i])) return fail(kResultTrailing);
  return {};
}

std::string rawResult(const Json& result) { return json::encode(result); }

}  // namespace tavio::drama
