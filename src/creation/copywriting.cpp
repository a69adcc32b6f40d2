/*
 * Builds the prompts for writing and polishing copy, sends them to the cloud's text generator and
 * checks what comes back; it also searches the hot topics by keyword. Each generating operation
 * runs in the same order: validate the input and build the prompt, obtain the generator, call it,
 * then parse the answer. The prompt and parse functions need no cloud, so they can be exercised
 * with plain values. The parsers trim the texts and enforce the limits, and what they return is
 * what toJson hands on.
 */
#include "creation/copywriting.h"

#include "aiclient/generator.h"
#include "apiclient/cloud.h"
#include "apiclient/content.h"
#include "core/format.h"
#include "core/utf8.h"

namespace tavio::creation {

namespace {

struct Note {
  std::string_view id, note;
};
constexpr Note kPlatforms[] = {
    {"douyin", "抖音。开场给出具体看点，口播短句，第二段尽快展示关键信息，并写出可以拍到的镜头动作。"},
    {"xiaohongshu", "小红书。先说具体使用场景，再给真实可对照的过程或细节。个人体验仅使用创作者提供的信息。"},
    {"wechat-video", "视频号。先交代背景和受众关心的问题，按自然口播顺序讲清楚，结尾留一个明确的要点。"},
};
constexpr Note kTones[] = {
    {"natural", "使用自然、清楚的日常表达。"},
    {"practical", "突出可操作的步骤和具体信息。"},
    {"story", "按事件发生顺序讲述，交代转折和结尾。"},
};

// The parameter type fixes the table at three entries, so a table of another size needs this
// signature changed as well. An empty result means an unknown id, which is how the callers detect
// one; an entry's note must therefore not be empty. The view points into the constant tables and
// stays valid for the whole run.
std::string_view lookup(const Note (&table)[3], std::string_view id) {
  for (const auto& n : table)
    if (n.id == id) return n.note;
  return {};
}

constexpr std::size_t kTitleRunes = 160;
constexpr std::size_t kBodyRunes = 10000;
constexpr std::size_t kPolishDraftRunes = 12000;
constexpr std::size_t kPolishTemplateRunes = 4000;
constexpr std::size_t kMaxTopicWords = 12;

std::size_t runes(std::string_view s) { return utf8::count(s); }

// The answer as a draft; false when its shape does not fit.
bool decodeDraft(const Json& raw, CopywritingDraft& out) {
  // Checks types only; lengths, ranges and blank texts are left to the two parse functions.
  if (!raw.is_object()) return false;
  json::Fields f(raw, json::Mode::Lenient, false);
  if (!f.get("title", out.title) || !f.get("note", out.note)) return false;
  const Json* scenes = f.find("scenes");
  // Missing or null scenes are no shape error, since a note has none. out.scenes stays nullopt,
  // which parseCopywritingDraft refuses and parseCopywritingNote ignores.
  if (!scenes || scenes->is_null()) return true;
  if (!scenes->is_array()) return false;
  std::vector<CopywritingScene> list;
  for (const Json& s : *scenes) {
    // A null element keeps its place as an empty scene, so that parseCopywritingDraft can report
    // it by its position in the list.
    if (s.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!s.is_object()) return false;
    CopywritingScene scene;
    json::Fields sf(s, json::Mode::Lenient, false);
    if (!sf.get("spoken", scene.spoken) || !sf.get("visual", scene.visual) || !sf.get("seconds", scene.seconds))
      return false;
    list.push_back(std::move(scene));
  }
  out.scenes = std::move(list);
  return true;
}

// The sample answer quoted in the prompt. Its keys must stay the ones decodeDraft reads, or the
// model is asked for a shape in which the parser finds nothing.
Json exampleObject(bool note) {
  if (note) return {{"title", "标题"}, {"note", "完整笔记正文"}};
  return {{"title", "标题"}, {"scenes", Json::array({{{"spoken", "口播"}, {"visual", "画面"}, {"seconds", 10}}})}};
}

Result<aiclient::Generate> textGenerator(const apiclient::Cloud& cloud) {
  return aiclient::aiGenerator(cloud, false, "GENERAL");
}

}  // namespace

std::string_view platformNote(std::string_view platform) { return lookup(kPlatforms, platform); }

Result<std::string> copywritingPrompt(const CopywritingInput& raw) {
  std::string_view note = platformNote(raw.platform);
  if (note.empty()) return fail("请选择发布平台");
  if (!raw.format.empty() && raw.format != "script" && raw.format != "note") return fail("请选择口播脚本或图文笔记");
  std::string_view tone = lookup(kTones, raw.tone);
  // An empty tone is allowed and adds nothing to the prompt; an id that is given but not in the
  // table is refused.
  if (!raw.tone.empty() && tone.empty()) return fail("请选择有效的表达语气");
  // Trimming works on a copy, so that fields of mere white space count as empty and the limits
  // below apply to the text actually sent.
  CopywritingInput in = raw;
  in.topic = utf8::trim(in.topic);
  in.industry = utf8::trim(in.industry);
  in.audience = utf8::trim(in.audience);
  in.clue = utf8::trim(in.clue);
  if (in.topic.empty() && in.industry.empty() && in.clue.empty()) return fail("请输入选题、行业或参考线索");
  bool isNote = in.format == "note";
  // Only a script has a duration to keep to; for a note the value is not checked.
  if (!isNote && (in.seconds < 15 || in.seconds > 180)) return fail("预计时长应为 15 到 180 秒");
  if (runes(in.topic) > 1200 || runes(in.industry) > 80 || runes(in.audience) > 200 || runes(in.clue) > 2000)
    return fail("写稿资料过长，请精简后重试");
  // The creator's texts enter the prompt as one encoded JSON object at its end, apart from the
  // instructions, so quotes and line breaks in them arrive escaped.
  std::string material = json::encode(toJson(in));
  std::string out;
  if (isNote) {
    out = "为创作者写一篇可直接发布的中文图文笔记。平台注意事项：";
    out += note;
    out += tone;
    out += "正文采用适合图文阅读的段落组织。可以给出配图构思，缺少依据的数字、产品功效和经历标为待补信息。";
    out += "返回 JSON 对象 " + json::encode(exampleObject(true)) + "。";
  } else {
    out = "为创作者写一份可以直接拍摄的中文视频文案。平台要求：";
    out += note;
    out += tone;
    out += "有明确选题时围绕选题写。仅有行业时选择一个贴近行业的常见问题，避免称其为近期热点。";
    out += "线索仅用于启发选题，缺少依据的具体数字、案例、产品功效或个人经历用待补信息标出。";
    out += "保留用户提供的事实。按预计时长安排简明口播，与可实际拍摄的画面逐段对应。";
    out += "返回 JSON 对象 " + json::encode(exampleObject(false)) + "。各段时长使用整数秒，总时长应接近预计时长。";
  }
  out += "\n创作资料：\n" + material;
  return out;
}

Result<CopywritingDraft> parseCopywritingDraft(const Json& raw) {
  CopywritingDraft d;
  // At least one scene and at most 16; an answer holding only a note fails here because its scenes
  // are nullopt.
  if (!decodeDraft(raw, d) || !d.scenes || d.scenes->empty() || d.scenes->size() > 16)
    return fail("模型未返回可用拍摄稿");
  d.title = utf8::trim(d.title);
  if (d.title.empty() || runes(d.title) > kTitleRunes) return fail("拍摄稿缺少有效标题");
  // Neither sum can overflow: each scene adds at most 180 seconds, so 16 scenes reach no more than
  // 2880.
  std::size_t totalRunes = 0;
  std::int64_t totalSeconds = 0;
  for (std::size_t i = 0; i < d.scenes->size(); ++i) {
    auto& s = (*d.scenes)[i];
    s.spoken = utf8::trim(s.spoken);
    s.visual = utf8::trim(s.visual);
    if (s.spoken.empty() || s.visual.empty() || s.seconds < 1 || s.seconds > 180)
      return fail(format("拍摄稿第 %d 段缺少口播、画面或有效时长", i + 1));
    totalRunes += runes(s.spoken) + runes(s.visual);
    totalSeconds += s.seconds;
  }
  // Scenes that pass one by one can still be too long together: three of 130 seconds give 390,
  // above 360.
  if (totalSeconds > 360 || totalRunes > kBodyRunes) return fail("模型返回的拍摄稿过长");
  return d;
}

Result<CopywritingDraft> parseCopywritingNote(const Json& raw) {
  CopywritingDraft d;
  if (!decodeDraft(raw, d)) return fail("模型未返回可用图文笔记");
  std::string title = utf8::trim(d.title), note = utf8::trim(d.note);
  if (title.empty() || note.empty() || runes(title) > kTitleRunes || runes(note) > kBodyRunes)
    return fail("图文笔记缺少标题、正文或长度超限");
  // Built afresh rather than returned from d, so that scenes the model added to a note are dropped
  // and toJson writes null for them.
  return CopywritingDraft{std::move(title), std::nullopt, std::move(note)};
}

Result<std::string> polishPrompt(std::string_view platform, std::string_view draft, std::string_view templ) {
  std::string_view note = platformNote(platform);
  std::string d = utf8::trim(draft), t = utf8::trim(templ);
  // The limits count code points after trimming, so surrounding white space does not use up the
  // allowance.
  if (note.empty() || d.empty() || runes(d) > kPolishDraftRunes || t.empty() || runes(t) > kPolishTemplateRunes)
    return fail("请选择平台，并填写拍摄稿和润色模板");
  Json material = {{"draft", d}, {"style_template", t}};
  std::string out = "按提供的风格模板润色拍摄稿，保留已确认事实、分段、画面和时长。平台要求：";
  out += note;
  out += "返回 JSON 对象 " + json::encode(Json{{"text", "润色后的完整拍摄稿"}}) + "。";
  out += "\n资料：\n" + json::encode(material);
  return out;
}

// An answer that is no object, lacks a text string, or holds a blank or overlong one ends in the
// same error. The limit equals the one for drafts, so a polished text can be submitted for
// polishing again.
Result<std::string> parsePolished(const Json& raw) {
  if (raw.is_object()) {
    auto it = raw.find("text");
    if (it != raw.end() && it->is_string()) {
      std::string text = utf8::trim(it->get<std::string>());
      if (!text.empty() && runes(text) <= kPolishDraftRunes) return text;
    }
  }
  return fail("模型未返回可用的润色稿");
}

// Finds the keyword as a substring, ignoring case for ASCII letters only, so "AI" finds "ai" while
// Chinese text is compared byte for byte. Order is kept and the search stops at 12 words. An empty
// keyword would match each topic that has a word; ListCopywritingTopics refuses one beforehand.
std::vector<std::string> matchTopics(const std::vector<TopicText>& topics, std::string_view keyword) {
  std::string key = utf8::toLowerASCII(keyword);
  std::vector<std::string> out;
  for (const auto& t : topics) {
    if (out.size() >= kMaxTopicWords) break;
    if (!t.word.empty() && utf8::toLowerASCII(t.text).find(key) != std::string::npos) out.push_back(t.word);
  }
  return out;
}

Result<CopywritingDraft> GenerateCopywriting(const apiclient::Cloud& cloud, const CopywritingInput& in) {
  TRY(std::string prompt, copywritingPrompt(in));
  TRY(aiclient::Generate generate, textGenerator(cloud));
  TRY(Json raw, generate(cloud.context(), "copywriting", prompt, std::nullopt));
  // The same test chose the prompt, so the parser always fits the shape that was asked for; an
  // empty format means a script.
  if (in.format == "note") return parseCopywritingNote(raw);
  return parseCopywritingDraft(raw);
}

Result<CopywritingTopics> ListCopywritingTopics(const apiclient::Cloud& cloud, std::string_view keyword) {
  std::string key = utf8::trim(keyword);
  if (key.empty() || runes(key) > 80) return fail("请输入行业或关键词");
  TRY(std::string token, cloud.currentToken());
  TRY(std::shared_ptr<apiclient::Client> api, cloud.api());
  TRY(apiclient::HotTopicList list, apiclient::ListHotTopics(*api, cloud.context(), token));
  std::vector<TopicText> texts;
  // The spaces between the parts keep a keyword from matching across the end of one field and the
  // start of the next.
  for (const auto& t : list.items) {
    std::string text = t.word + " " + t.idea.title + " " + t.idea.genre + " " + t.idea.logline;
    for (const auto& tag : t.idea.tags) text += " " + tag;
    texts.push_back({t.word, std::move(text)});
  }
  return CopywritingTopics{matchTopics(texts, key), list.fetched_at.value_or("")};
}

Result<std::string> PolishCopywriting(const apiclient::Cloud& cloud, std::string_view platform, std::string_view draft,
                                      std::string_view templ) {
  TRY(std::string prompt, polishPrompt(platform, draft, templ));
  TRY(aiclient::Generate generate, textGenerator(cloud));
  TRY(Json raw, generate(cloud.context(), "copywriting_polish", prompt, std::nullopt));
  return parsePolished(raw);
}

// Checks the shape only; copywritingPrompt judges the values.
Status fromJson(const Json& j, CopywritingInput& out) {
  if (!j.is_object()) return fail("写稿请求格式无效");
  json::Fields f(j, json::Mode::Lenient, false);
  if (!f.get("platform", out.platform) || !f.get("topic", out.topic) || !f.get("industry", out.industry) ||
      !f.get("audience", out.audience) || !f.get("clue", out.clue) || !f.get("seconds", out.seconds) ||
      !f.get("format", out.format) || !f.get("tone", out.tone))
    return fail("写稿请求格式无效");
  return {};
}

// Also supplies the material part of the prompt, so a field added here reaches the model too. An
// empty format or tone is left out.
Json toJson(const CopywritingInput& in) {
  Json j = {{"platform", in.platform}, {"topic", in.topic},     {"industry", in.industry},
            {"audience", in.audience}, {"clue", in.clue},       {"seconds", in.seconds}};
  if (!in.format.empty()) j["format"] = in.format;
  if (!in.tone.empty()) j["tone"] = in.tone;
  return j;
}

// The scenes key is present in either case, null for a note, while the note key appears only when
// there is text.
Json toJson(const CopywritingDraft& d) {
  Json j = {{"title", d.title}};
  if (d.scenes) {
    Json list = Json::array();
    for (const auto& s : *d.scenes) list.push_back({{"spoken", s.spoken}, {"visual", s.visual}, {"seconds", s.seconds}});
    j["scenes"] = std::move(list);
  } else {
    j["scenes"] = nullptr;
  }
  if (!d.note.empty()) j["note"] = d.note;
  return j;
}

Json toJson(const CopywritingTopics& t) {
  Json items = Json::array();
  for (const auto& w : t.items) items.push_back(w);
  Json j = {{"items", std::move(items)}};
  if (!t.fetched_at.empty()) j["fetched_at"] = t.fetched_at;
  return j;
}

}  // namespace tavio::creation
