/*
 * Finds the one JSON value in a model's raw text, parses it and reads it into a typed answer.
 * decodeResult passes the text to decodeResultWith, which measures the value with valueEnd, parses
 * just that slice and hands it to decodeAnswer, whose overload picks the record table for the
 * answer type. A failure ends in one of three fixed messages, and the caller's target is assigned
 * only after the full check has passed.
 */
#include "drama/ai_result.h"

#include "core/json_record.h"
#include "core/utf8.h"

namespace tavio::drama {

namespace {

using json::field;
using json::list;
using json::Mode;
using json::Record;

// The four white-space characters JSON allows between tokens; others, such as a form feed, count
// as content here.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The length of the JSON value that starts `text` at `i` (after blanks):
// objects and lists up to their matching bracket, strings to their closing
// quote, other values up to the next blank or structural character. 0 when
// the value never ends.
size_t valueEnd(std::string_view text, size_t i) {
  // Reached for text made only of blanks, where the caller's scan ran to the end. Results are
  // offsets from the beginning of text, not from i: for one blank followed by {} with i at 1, the
  // result is 3.
  if (i >= text.size()) return 0;
  char first = text[i];
  if (first == '{' || first == '[') {
    // One counter serves both bracket kinds, so [} counts as closed here; json::parse is left to
    // reject the mismatch.
    int depth = 0;
    bool inString = false;
    for (size_t j = i; j < text.size(); ++j) {
      char c = text[j];
      if (inString) {
        // Skipping the character after a backslash keeps an escaped quote from ending the string.
        // Brackets inside strings are not counted: in {"a":"}"} the inner brace is passed over and
        // the result is 9.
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
    // The input ended with brackets still open, as in an answer cut off part way; 0 makes the
    // caller report it as malformed.
    return 0;
  }
  if (first == '"') {
    for (size_t j = i + 1; j < text.size(); ++j) {
      if (text[j] == '\\') ++j;
      else if (text[j] == '"') return j + 1;
    }
    return 0;
  }
  // A scalar is delimited but not checked: a word like abc yields its end and is left for
  // json::parse to refuse. A leading comma or closing bracket yields i itself, which the caller
  // treats as no value.
  size_t j = i;
  while (j < text.size() && !isBlank(text[j]) && text[j] != '{' && text[j] != '[' && text[j] != '"' &&
         text[j] != ',' && text[j] != ':' && text[j] != '}' && text[j] != ']')
    ++j;
  return j;
}

// Every answer is read strictly: a key the format does not name makes the
// answer malformed. A null element of a list reads as an empty element.
const Record<Crop> kCrop("crop", Mode::Strict,
                         {field("x", &Crop::x), field("y", &Crop::y), field("width", &Crop::width),
                          field("height", &Crop::height)});

// Inner records stand before the ones that name them, since constants in one file are initialised
// from top to bottom. Keep that order when adding a nested list.
const Record<PlotAnswer::Cast> kCast("characters", Mode::Strict,
                                     {field("name", &PlotAnswer::Cast::name),
                                      field("description", &PlotAnswer::Cast::description)});
const Record<PlotAnswer::Event> kEvent("timeline", Mode::Strict,
                                       {field("start_seconds", &PlotAnswer::Event::start_seconds),
                                        field("end_seconds", &PlotAnswer::Event::end_seconds),
                                        field("text", &PlotAnswer::Event::text)});
const Record<PlotAnswer> kPlot("answer", Mode::Strict,
                               {
                                   field("summary", &PlotAnswer::summary),
                                   list("characters", &PlotAnswer::characters, kCast),
                                   list("conflicts", &PlotAnswer::conflicts, json::readText),
                                   list("timeline", &PlotAnswer::timeline, kEvent),
                               },
                               false);

const Record<OutlineAnswer> kOutline("answer", Mode::Strict,
                                     {field("synopsis", &OutlineAnswer::synopsis),
                                      field("script", &OutlineAnswer::script)},
                                     false);

const Record<SegmentsAnswer::Shot> kShot("shots", Mode::Strict,
                                         {
                                             field("start_seconds", &SegmentsAnswer::Shot::start_seconds),
                                             field("end_seconds", &SegmentsAnswer::Shot::end_seconds),
                                             field("speaker", &SegmentsAnswer::Shot::speaker),
                                             field("dialogue", &SegmentsAnswer::Shot::dialogue),
                                             field("prompt", &SegmentsAnswer::Shot::prompt),
                                         });
const Record<SegmentsAnswer::Segment> kSegment("segments", Mode::Strict,
                                               {field("summary", &SegmentsAnswer::Segment::summary),
                                                list("shots", &SegmentsAnswer::Segment::shots, kShot)});
const Record<SegmentsAnswer> kSegments("answer", Mode::Strict,
                                       {list("segments", &SegmentsAnswer::segments, kSegment)}, false);

const Record<RiskAnswer::Finding> kFinding("findings", Mode::Strict,
                                           {
                                               field("shot_id", &RiskAnswer::Finding::shot_id),
                                               field("field", &RiskAnswer::Finding::field),
                                               field("category", &RiskAnswer::Finding::category),
                                               field("reason", &RiskAnswer::Finding::reason),
                                               field("after", &RiskAnswer::Finding::after),
                                           });
const Record<RiskAnswer> kRisk("answer", Mode::Strict, {list("findings", &RiskAnswer::findings, kFinding)}, false);

const Record<PortraitsAnswer::Portrait> kPortrait("characters", Mode::Strict,
                                                  {
                                                      field("frame_id", &PortraitsAnswer::Portrait::frame_id),
                                                      field("name", &PortraitsAnswer::Portrait::name),
                                                      field("description", &PortraitsAnswer::Portrait::description),
                                                      json::record("crop", &PortraitsAnswer::Portrait::crop, kCrop),
                                                  });
const Record<PortraitsAnswer> kPortraits("answer", Mode::Strict,
                                         {list("characters", &PortraitsAnswer::characters, kPortrait)}, false);

}  // namespace

Status decodeAnswer(const Json& j, PlotAnswer& out) { return kPlot.read(j, out); }
Status decodeAnswer(const Json& j, OutlineAnswer& out) { return kOutline.read(j, out); }
Status decodeAnswer(const Json& j, SegmentsAnswer& out) { return kSegments.read(j, out); }
Status decodeAnswer(const Json& j, RiskAnswer& out) { return kRisk.read(j, out); }
Status decodeAnswer(const Json& j, PortraitsAnswer& out) { return kPortraits.read(j, out); }

Status decodeResultWith(std::string_view raw, const std::function<Status(const Json&)>& decode) {
  // The size is in bytes, and a result of exactly kMaxModelResult is still accepted.
  if (raw.empty() || raw.size() > kMaxModelResult) return fail(kResultEmptyOrLong);
  size_t start = 0;
  while (start < raw.size() && isBlank(raw[start])) ++start;
  size_t end = valueEnd(raw, start);
  if (end == 0 || end == start) return fail(kResultMalformed);
  // Only the measured slice is parsed, so text after the value gets its own message below instead
  // of failing the parse.
  auto value = json::parse(raw.substr(start, end - start));
  if (!value) return fail(kResultMalformed);
  // The decoder's own error is replaced by the general message, so the caller does not learn which
  // key was at fault.
  if (!decode(*value)) return fail(kResultMalformed);
  // Runs last, so an answer that is both malformed and followed by extra text is reported as
  // malformed. For a blank, {"findings":[]}, a blank and ok, start is 1, end is 16, and the o at
  // 17 fails here.
  for (size_t i = end; i < raw.size(); ++i)
    if (!isBlank(raw[i])) return fail(kResultTrailing);
  return {};
}

// Encodes an already parsed document again so that it goes through the same size and strictness
// checks as raw text.
std::string rawResult(const Json& result) { return json::encode(result); }

}  // namespace tavio::drama
