/*
 * Converts between the stored JSON text of a local task and a typed record. Decode picks an empty
 * record by kind, isolates the first JSON value, fills the record from it, refuses text after it
 * and then applies the rules of that kind. The lists from fieldsOf tie JSON keys to record members
 * and serve reading, checking and writing alike, so the three use the same names. The order of the
 * Payload alternatives matters too, because KindOf uses it as an index.
 */
#include "offline/payload.h"

#include <span>

#include "core/format.h"
#include "core/utf8.h"

namespace tavio::offline {
namespace {

constexpr std::string_view MsgUnsupportedKind = "不支持的本地任务类型 %q";
constexpr std::string_view MsgInvalid = "本地任务参数无效: %w";
constexpr std::string_view MsgTrailing = "本地任务参数包含尾随数据";
constexpr std::string_view MsgMissing = "本地任务缺少必填路径、项目 ID 或分镜 ID";
constexpr std::string_view MsgNoInputs = "合成至少需要一个输入";
constexpr std::string_view MsgThreshold = "场景阈值无效";
constexpr std::string_view MsgCutTime = "切片时间无效";
constexpr std::string_view MsgNormalizeSize = "统一尺寸无效";
constexpr std::string_view MsgComposeSize = "合成尺寸无效";

// One field of a payload record: its JSON key and where its value lives.
using Target = std::variant<std::string*, double*, int*, bool*, std::vector<std::string>*>;
// The target points into a record, so a FieldRef must not outlive that record.
struct FieldRef {
  std::string_view key;
  Target target;
};

// The fields of each record in the order of its JSON keys.
std::vector<FieldRef> fieldsOf(ProbePayload& p) {
  // A new member of a record must be added to its list: without an entry its key is refused as
  // unknown when read and is left out when written.
  return {{"project_id", &p.project_id}, {"input_path", &p.input_path}};
}
std::vector<FieldRef> fieldsOf(ExtractAudioPayload& p) {
  return {{"project_id", &p.project_id}, {"input_path", &p.input_path}, {"output_path", &p.output_path}};
}
std::vector<FieldRef> fieldsOf(FramePayload& p) {
  return {{"project_id", &p.project_id},
          {"storyboard_id", &p.storyboard_id},
          {"input_path", &p.input_path},
          {"output_path", &p.output_path}};
}
std::vector<FieldRef> fieldsOf(SceneFramesPayload& p) {
  return {{"project_id", &p.project_id},
          {"input_path", &p.input_path},
          {"output_dir", &p.output_dir},
          {"threshold", &p.threshold}};
}
std::vector<FieldRef> fieldsOf(CutSegmentPayload& p) {
  return {{"project_id", &p.project_id},       {"storyboard_id", &p.storyboard_id},
          {"input_path", &p.input_path},       {"output_path", &p.output_path},
          {"start_seconds", &p.start_seconds}, {"duration_seconds", &p.duration_seconds}};
}
std::vector<FieldRef> fieldsOf(NormalizeSegmentPayload& p) {
  return {{"project_id", &p.project_id}, {"storyboard_id", &p.storyboard_id},
          {"input_path", &p.input_path}, {"output_path", &p.output_path},
          {"width", &p.width},           {"height", &p.height}};
}
std::vector<FieldRef> fieldsOf(ComposeNormalizedPayload& p) {
  // Here input_paths is a list, not a string, so the check for blank strings used for the other
  // records would not reach it; validate handles this record separately.
  return {{"project_id", &p.project_id},
          {"input_paths", &p.input_paths},
          {"output_path", &p.output_path},
          {"title", &p.title},
          {"subtitles_enabled", &p.subtitles_enabled},
          {"width", &p.width},
          {"height", &p.height}};
}

// The end of the first JSON value of `text` (after leading white space), as
// far as brackets and strings tell; the rest of the text when the value never
// closes, so that the reader reports what is wrong with it.
size_t firstValueEnd(std::string_view text) {
  // For {"a":1} x the result is 7, the index just past the closing brace, and Decode then finds
  // the x as trailing data.
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < text.size() && space(text[i])) ++i;
  if (i == text.size()) return i;
  char c = text[i];
  if (c == '{' || c == '[' || c == '"') {
    // Only the nesting depth is counted, not whether the bracket kinds match: {] counts as closed,
    // and judging it is left to the JSON parser.
    int depth = 0;
    bool inString = false;
    for (; i < text.size(); ++i) {
      char ch = text[i];
      if (inString) {
        if (ch == '\\') {
          // Steps over the escaped character, so that \" does not end the string.
          ++i;
        } else if (ch == '"') {
          inString = false;
          // At depth 0 the string is itself the whole value; inside an object or array the scan
          // goes on.
          if (depth == 0) return i + 1;
        }
        continue;
      }
      if (ch == '"') {
        inString = true;
      } else if (ch == '{' || ch == '[') {
        ++depth;
      } else if (ch == '}' || ch == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return text.size();
  }
  // A number or a literal: up to the next delimiter.
  while (i < text.size() && !space(text[i]) && std::string_view("{}[],:\"").find(text[i]) == std::string_view::npos)
    ++i;
  // For "null}" this returns 4, which leaves the brace to be reported as trailing data.
  return i;
}

const char* typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_float:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "number";
    default: return "value";
  }
}

// An exact match anywhere in the list wins over one that differs only in letter case, hence the
// two passes. The result points into the given span and is null for an unknown key.
const FieldRef* matchField(std::span<const FieldRef> fields, std::string_view key) {
  for (const auto& f : fields)
    if (f.key == key) return &f;
  for (const auto& f : fields)
    if (utf8::equalFoldASCII(f.key, key)) return &f;
  return nullptr;
}

// Reads one JSON value into a record's fields. Keys are taken in the order
// of the text, so a key given twice (in any letter case) takes its last value.
Status readFields(const Json& v, std::span<const FieldRef> fields) {
  // A JSON null leaves the record at its defaults; validate then refuses it, because the project
  // ID is blank.
  if (v.is_null()) return {};
  if (!v.is_object()) return fail(format("json: cannot read %s as payload object", typeName(v)));
  for (auto it = v.begin(); it != v.end(); ++it) {
    const FieldRef* f = matchField(fields, it.key());
    if (!f) return fail(Error(format("json: unknown field %q", it.key()), json::ErrUnknownField));
    // A null keeps what the field already holds, be it the default or an earlier value, but
    // empties a list.
    if (it.value().is_null()) {
      if (auto* list = std::get_if<std::vector<std::string>*>(&f->target)) (*list)->clear();
      continue;
    }
    // The value is wrapped alone in an object under the record's own spelling of the key, so the
    // strict reader finds it whatever letter case the text used.
    Json one = Json::object();
    one[std::string(f->key)] = it.value();
    json::Fields reader(one, json::Mode::Strict, false);
    // The visit passes a pointer of the field's real type, which decides how the reader converts
    // the value.
    TRY_STATUS(std::visit([&](auto* target) { return reader.get(f->key, *target); }, f->target));
  }
  return {};
}

bool blank(const std::string& s) { return utf8::trimSpace(s).empty(); }

// Takes a mutable reference only because fieldsOf hands out writable pointers; the record is not
// changed.
Status validate(Payload& p) {
  return std::visit(
      [](auto& rec) -> Status {
        using R = std::decay_t<decltype(rec)>;
        if constexpr (std::is_same_v<R, std::monostate>) {
          return {};
        } else if constexpr (std::is_same_v<R, ComposeNormalizedPayload>) {
          // Blank IDs and paths are reported before an empty input list, and that before a bad
          // size.
          if (blank(rec.project_id) || blank(rec.output_path) || blank(rec.title)) return fail(std::string(MsgMissing));
          if (rec.input_paths.empty()) return fail(std::string(MsgNoInputs));
          for (const auto& in : rec.input_paths)
            if (blank(in)) return fail(std::string(MsgMissing));
          // Odd sizes pass here, while a normalize task needs even ones.
          if (rec.width < 1 || rec.height < 1) return fail(std::string(MsgComposeSize));
          return {};
        } else {
          // Each string member listed for these records is mandatory, so a string added to
          // fieldsOf becomes required without further code.
          for (const auto& f : fieldsOf(rec)) {
            if (auto* s = std::get_if<std::string*>(&f.target); s && blank(**s)) return fail(std::string(MsgMissing));
          }
          if constexpr (std::is_same_v<R, SceneFramesPayload>) {
            // The default of 0 fails, so a payload without a threshold is refused.
            if (!(rec.threshold > 0 && rec.threshold <= 1)) return fail(std::string(MsgThreshold));
          } else if constexpr (std::is_same_v<R, CutSegmentPayload>) {
            // A missing start stays 0 and passes, meaning the beginning of the input; a missing
            // duration stays 0 and fails.
            if (!(rec.start_seconds >= 0) || !(rec.duration_seconds > 0)) return fail(std::string(MsgCutTime));
          } else if constexpr (std::is_same_v<R, NormalizeSegmentPayload>) {
            if (rec.width < 1 || rec.height < 1 || rec.width % 2 != 0 || rec.height % 2 != 0)
              return fail(std::string(MsgNormalizeSize));
          }
          return {};
        }
      },
      p);
}

// The alternative chosen here fixes the record type for all later steps. A new kind needs a line
// here, a fieldsOf overload and an entry in the table of KindOf.
Payload emptyRecord(std::string_view kind) {
  if (kind == KindMediaProbe) return ProbePayload{};
  if (kind == KindExtractAudio) return ExtractAudioPayload{};
  if (kind == KindExtractLastFrame) return FramePayload{};
  if (kind == KindSceneFrames) return SceneFramesPayload{};
  if (kind == KindCutSegment) return CutSegmentPayload{};
  if (kind == KindNormalizeSegment) return NormalizeSegmentPayload{};
  if (kind == KindComposeNormalized) return ComposeNormalizedPayload{};
  return std::monostate{};
}

}  // namespace

Result<Payload> Decode(std::string_view kind, std::string_view payload) {
  Payload rec = emptyRecord(kind);
  if (std::holds_alternative<std::monostate>(rec)) return fail(format(MsgUnsupportedKind, kind));

  // Splitting off the first value lets text after it get its own message instead of a general
  // parse error. That message comes only after errors in the value and its fields.
  size_t end = firstValueEnd(payload);
  auto value = json::parse(payload.substr(0, end));
  if (!value) return fail(errorf(MsgInvalid, value.error()));
  auto read = std::visit(
      [&](auto& r) -> Status {
        if constexpr (std::is_same_v<std::decay_t<decltype(r)>, std::monostate>) {
          return {};
        } else {
          return readFields(*value, fieldsOf(r));
        }
      },
      rec);
  if (!read) return fail(errorf(MsgInvalid, read.error()));

  // Only JSON white space may follow the value.
  if (payload.substr(end).find_first_not_of(" \t\r\n") != std::string_view::npos)
    return fail(std::string(MsgTrailing));
  // Runs last, since the rules need the filled record; defaults of absent keys are judged like
  // given values.
  TRY_STATUS(validate(rec));
  return rec;
}

std::string ProjectID(const Payload& p) {
  return std::visit(
      [](const auto& rec) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(rec)>, std::monostate>) {
          return {};
        } else {
          return rec.project_id;
        }
      },
      p);
}

std::string_view KindOf(const Payload& p) {
  // Must list the kinds in the order of the Payload alternatives. CutSegmentPayload, for instance,
  // has index 5 and the entry at 5 is KindCutSegment; reordering one side alone would return wrong
  // kinds.
  static constexpr std::string_view kinds[] = {"",
                                               KindMediaProbe,
                                               KindExtractAudio,
                                               KindExtractLastFrame,
                                               KindSceneFrames,
                                               KindCutSegment,
                                               KindNormalizeSegment,
                                               KindComposeNormalized};
  return kinds[p.index()];
}

Json ToJson(const Payload& p) {
  // fieldsOf needs a record it may point into for writing, and p is const, so the fields are read
  // from a copy.
  Payload copy = p;
  return std::visit(
      [](auto& rec) -> Json {
        if constexpr (std::is_same_v<std::decay_t<decltype(rec)>, std::monostate>) {
          return nullptr;
        } else {
          Json out = Json::object();
          for (const auto& f : fieldsOf(rec)) {
            // Fields that still hold their defaults are written too, so the set of keys depends
            // only on the kind.
            std::visit([&](auto* target) { out[std::string(f.key)] = *target; }, f.target);
          }
          return out;
        }
      },
      copy);
}

// For std::monostate this encodes a JSON null.
std::string Encode(const Payload& p) { return json::encode(ToJson(p)); }

}  // namespace tavio::offline
