/*
 * Asks a model to break down a source video and then to write a new one on the same structure, and
 * turns its loose answers into records with bounded texts and one entry per shot. Analyze builds a
 * prompt, passes it with the sheet images to the caller's generate function and hands the answer
 * to parseAnalysis. Rewrite does the same without images, and needs the finished analysis, whose
 * beats and notes go into its prompt. CheckRewrite stands apart from the model and judges a
 * rewrite against the current shots. The shot list is the reference throughout: answers are
 * matched to it by shot id, and its order decides the order of the results. Nothing is kept
 * between calls.
 */
#include "cloneai/analysis.h"

#include <map>
#include <sstream>

#include "core/format.h"
#include "core/json_record.h"
#include "core/utf8.h"

namespace tavio::cloneai {

namespace {

// Texts of an analysis above these limits are cut, not refused, and highlights or beats above the
// maximum count are dropped.
constexpr std::size_t kSummaryLimit = 4000, kTopicLimit = 200, kLongTextLimit = 4000;
constexpr std::size_t kHighlightLimit = 500, kMaxHighlights = 12;
constexpr std::size_t kBeatNameLimit = 40, kBeatPurposeLimit = 500, kMaxBeats = 20;
constexpr std::size_t kNoteScene = 1000, kNoteCamera = 200, kNoteText = 500, kNoteRole = 300;
// The idea, title, caption, tag and kShot limits serve twice: parseRewrite cuts the model's text
// to them, and CheckRewrite refuses a user's text that exceeds them.
constexpr std::size_t kIdeaLimit = 2000, kTitleLimit = 60, kCaptionLimit = 1000;
// A model answer keeps at most 8 tags while a saved rewrite may hold 12, which leaves the user
// room to add some by hand.
constexpr std::size_t kTagLimit = 30, kAnswerTags = 8, kSavedTags = 12;
constexpr std::size_t kShotScene = 1000, kShotDialogue = 1000, kShotText = 300, kShotPrompt = 2000;

// Trims before it cuts, so leading blanks do not use up the limit: "  abcd" with a limit of 3
// gives "abc".
std::string clip(std::string_view s, std::size_t n) { return std::string(utf8::prefix(utf8::trimSpace(s), n)); }
bool blank(std::string_view s) { return utf8::trimSpace(s).empty(); }

// Shared by every reader below, so that broken JSON, a non-object and a field of the wrong type
// all give the user the same message.
Error shapeError() { return Error(std::string(MsgAnswerShape)); }

// The answer shapes, read leniently: any value of the wrong type is a shape
// error, a null element of a list an empty element.
using json::field;
using json::list;
using json::Mode;
using json::Record;

// The keys must stay equal to those of the sample answer in analysisPrompt; a key renamed on one
// side only leaves the model's value unread.
const Record<store::CloneBeat> kBeat("structure", Mode::Lenient,
                                     {
                                         field("name", &store::CloneBeat::Name),
                                         field("from_shot", &store::CloneBeat::FromShot),
                                         field("to_shot", &store::CloneBeat::ToShot),
                                         field("purpose", &store::CloneBeat::Purpose),
                                     });
const Record<store::CloneShotNote> kShotNote("shots", Mode::Lenient,
                                             {
                                                 field("shot_id", &store::CloneShotNote::ShotID),
                                                 field("scene", &store::CloneShotNote::Scene),
                                                 field("camera", &store::CloneShotNote::Camera),
                                                 field("text", &store::CloneShotNote::Text),
                                                 field("role", &store::CloneShotNote::Role),
                                             });
// Takes kBeat and kShotNote while it is being initialised, so both have to be defined above it in
// this file.
const Record<store::CloneAnalysis> kAnalysis("analysis", Mode::Lenient,
                                             {
                                                 field("summary", &store::CloneAnalysis::Summary),
                                                 field("topic", &store::CloneAnalysis::Topic),
                                                 field("hook", &store::CloneAnalysis::Hook),
                                                 field("highlights", &store::CloneAnalysis::Highlights),
                                                 list("structure", &store::CloneAnalysis::Structure, kBeat),
                                                 field("style", &store::CloneAnalysis::Style),
                                                 field("rhythm", &store::CloneAnalysis::Rhythm),
                                                 list("shots", &store::CloneAnalysis::Shots, kShotNote),
                                             });

// Pairs with the sample answer in rewritePrompt in the same way, and has to stand above kRewrite,
// which takes it.
const Record<store::CloneNewShot> kNewShot("shots", Mode::Lenient,
                                           {
                                               field("shot_id", &store::CloneNewShot::ShotID),
                                               field("keep", &store::CloneNewShot::Keep),
                                               field("scene", &store::CloneNewShot::Scene),
                                               field("dialogue", &store::CloneNewShot::Dialogue),
                                               field("text", &store::CloneNewShot::Text),
                                               field("prompt", &store::CloneNewShot::Prompt),
                                           });
const Record<store::CloneRewrite> kRewrite("rewrite", Mode::Lenient,
                                           {
                                               field("title", &store::CloneRewrite::Title),
                                               field("caption", &store::CloneRewrite::Caption),
                                               field("tags", &store::CloneRewrite::Tags),
                                               list("shots", &store::CloneRewrite::Shots, kNewShot),
                                           });

// The answer as an object (null reads as an empty one).
Result<Json> answerObject(const Json& answer) {
  // Only the text "null" can yield a null here, since answerValue refuses a direct JSON null. The
  // content checks of the parsers then decide on the empty object.
  TRY(Json v, answerValue(answer));
  if (v.is_null()) return json::object();
  if (!v.is_object()) return fail(shapeError());
  return v;
}

// Puts the separator before each number but the first: {1, 2, 3} becomes "1、2、3", and an empty
// list an empty string.
std::string joinNumbers(const std::vector<int>& numbers) {
  std::string s;
  for (std::size_t i = 0; i < numbers.size(); ++i) s += (i ? "、" : "") + std::to_string(numbers[i]);
  return s;
}

// Writes the beats under the same keys the analysis answer uses, so the rewrite prompt shows them
// in the form the first step asked for.
Json beatsJson(const std::vector<store::CloneBeat>& beats) {
  Json a = json::array();
  for (const auto& b : beats) a.push_back({{"name", b.Name}, {"from_shot", b.FromShot}, {"to_shot", b.ToShot},
                                           {"purpose", b.Purpose}});
  return a;
}

// The pointer leads into a.Shots and holds only while the analysis lives unchanged; null means
// that the shot has no note.
const store::CloneShotNote* noteFor(const store::CloneAnalysis& a, std::string_view shotID) {
  for (const auto& n : a.Shots)
    if (n.ShotID == shotID) return &n;
  return nullptr;
}

// Strips repeated and mixed hash marks, half-width and full-width: "##＃新品" gives "新品". A tag of
// marks alone becomes empty, and parseRewrite drops it.
std::string cleanTag(std::string_view tag) {
  std::string_view t = utf8::trimSpace(tag);
  // The full-width mark takes several bytes in UTF-8, so its own size is removed; removing one
  // byte would leave a broken character.
  for (;;) {
    if (t.starts_with("#")) t.remove_prefix(1);
    else if (t.starts_with("＃")) t.remove_prefix(std::string_view("＃").size());
    else break;
  }
  return clip(t, kTagLimit);
}

}  // namespace

// Accepts both forms a generator may return: a text that has to be parsed, or a value that is JSON
// already. The caller still has to check which kind of value came out.
Result<Json> answerValue(const Json& answer) {
  if (answer.is_string()) {
    const auto& text = answer.get_ref<const std::string&>();
    // The limit counts bytes and is tested before parsing, so an oversized text never reaches the
    // parser.
    if (blank(text) || text.size() > kMaxAnswerBytes) return fail(std::string(MsgAnswerEmpty));
    // The first value counts; anything after it is ignored.
    std::istringstream in(text);
    // The stream operator stops after one value, so an object followed by a closing remark still
    // parses. Prose or a code fence in front of the object does not, and ends in the shape error.
    Json v;
    try {
      in >> v;
    } catch (const std::exception&) {
      // Parse errors arrive as exceptions and are turned into a failed Result here, as the callers
      // work with results only.
      return fail(shapeError());
    }
    return v;
  }
  // A ready value has no text of its own to measure, so its encoded length is held against the
  // same limit.
  if (answer.is_null() || json::encode(answer).size() > kMaxAnswerBytes) return fail(std::string(MsgAnswerEmpty));
  return answer;
}

std::string promptJSON(const Json& v) {
  const std::string raw = json::encode(v);
  std::string out;
  // Each replacement is longer than what it replaces, so the input size is a lower bound for the
  // output.
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // U+2028 and U+2029 take three bytes (E2 80 A8 and E2 80 A9); the loop's own step skips the
      // third.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string analysisPrompt(const std::vector<Shot>& shots, const Source& src,
                           const std::vector<std::vector<int>>& sheetNumbers) {
  // Tells the model which shots each image shows: {{1, 2, 3}, {4}} reads "第 1 张图：镜头 1、2、3；第 2
  // 张图：镜头 4". The lists must therefore be in the order of the images sent.
  std::string legend;
  for (std::size_t k = 0; k < sheetNumbers.size(); ++k) {
    if (k) legend += "；";
    legend += format("第 %d 张图：镜头 %s", static_cast<int>(k + 1), joinNumbers(sheetNumbers[k]));
  }
  // A sample answer that shows the model the wanted keys, the ones kAnalysis reads.
  const Json shape = {
      {"summary", "视频讲了什么，100 字内"},
      {"topic", "题材或赛道"},
      {"hook", "开头 3 秒怎样抓住观众"},
      {"highlights", {"爆点或可复用的技巧"}},
      {"structure", {{{"name", "段落名，例如开场钩子、铺垫、反转、高潮、结尾引导"}, {"from_shot", 1}, {"to_shot", 3},
                      {"purpose", "这一段的作用"}}}},
      {"style", "文案和台词风格"},
      {"rhythm", "剪辑节奏"},
      {"shots", {{{"shot_id", "镜头ID"}, {"scene", "画面内容"}, {"camera", "景别和运镜"},
                  {"text", "画面上的文字，没有则为空"}, {"role", "这个镜头在结构中的作用"}}}},
  };
  // Lists all shots, also those without a keyframe, because the rules below ask the model to infer
  // such scenes from the lines and the neighbouring shots.
  Json list = json::array();
  for (const auto& s : shots) list.push_back(toJson(s));
  // The fixed sample holds none of the characters promptJSON escapes, so plain encoding does for
  // it; the video's own data goes through promptJSON.
  return "你是短视频爆款拆解专家。请分析这条原视频为什么能火，以便保留它的结构并在此基础上创新。"
         "图片是各镜头按顺序排列的关键帧，每张图从左到右、从上到下阅读，每格左上角的数字是镜头编号。" +
         legend +
         "。镜头资料给出每个镜头的开始时间、时长和台词。返回" + json::encode(shape) +
         "。规则：structure 按顺序覆盖全部镜头且不重叠；shots 每个镜头一条，shot_id 必须来自镜头资料；"
         "没有关键帧的镜头根据台词和前后镜头推断，scene 以“推断：”开头；不确定的内容要说明不确定，不要编造。视频信息：" +
         promptJSON(toJson(src)) + "\n镜头资料：" + promptJSON(list);
}

std::string rewritePrompt(const std::vector<Shot>& shots, const store::CloneAnalysis& analysis,
                          std::string_view idea, bool portrait) {
  const Json shape = {
      {"title", "发布标题，30 字内"},
      {"caption", "发布文案，150 字内，可以有引导互动的话"},
      {"tags", {"话题标签，不带#号，最多 8 个"}},
      {"shots", {{{"shot_id", "原镜头ID"}, {"keep", false}, {"scene", "新画面内容"},
                  {"dialogue", "台词或旁白，没有则为空"}, {"text", "画面文字，没有则为空"}, {"prompt", "豆包视频提示词"}}}},
  };
  Json highlights = json::array();
  for (const auto& h : analysis.Highlights) highlights.push_back(h);
  // Leaves out the notes per shot, since their scene and role are merged into the shot list below.
  const Json stored = {{"highlights", highlights},       {"hook", analysis.Hook},
                       {"rhythm", analysis.Rhythm},       {"structure", beatsJson(analysis.Structure)},
                       {"style", analysis.Style},         {"summary", analysis.Summary},
                       {"topic", analysis.Topic}};
  Json list = json::array();
  for (const auto& s : shots) {
    Json j = toJson(s);
    const auto* note = noteFor(analysis, s.shot_id);
    // A shot without a note still gets both keys, as empty strings, so every entry of the list has
    // the same form.
    j["scene"] = note ? note->Scene : "";
    j["role"] = note ? note->Role : "";
    list.push_back(std::move(j));
  }
  // Only a truly empty idea selects the default direction. Rewrite trims the idea first, so one
  // made of blanks ends up here as empty.
  const std::string direction =
      idea.empty() ? std::string("由你决定：同一题材、新的故事或卖点，让观众觉得是一条新视频") : std::string(idea);
  return "你是短视频编剧。请参照原视频的结构和节奏创作一条新视频：保留原视频的段落结构、镜头数量以及每个镜头的时长和作用，"
         "但要大幅更新内容（人物、场景、台词、画面文字）；不要照搬原台词，也不要只做同义词替换。创新方向：" +
         direction +
         "。keep=true 表示这个镜头沿用原片画面、不重新拍摄，只适合与新内容不冲突的镜头（空镜、产品特写），"
         "它的台词可以改成旁白；其他镜头 keep=false 并给出新画面。prompt 是豆包视频生成的提示词：一段话写清主体、动作、场景、"
         "景别和运镜、光线和风格，适合" +
         std::string(portrait ? "竖屏" : "横屏") + "，不要写台词和画面文字（它们另外填写）。返回" + json::encode(shape) +
         "。shots 与原镜头一一对应、顺序相同，shot_id 必须来自原镜头资料。原视频解析：" + promptJSON(stored) +
         "\n原镜头资料：" + promptJSON(list);
}

// Reads the answer into a raw record first and copies it over field by field, so that cuts and
// checks apply before anything reaches the result.
Result<store::CloneAnalysis> parseAnalysis(const Json& answer, const std::vector<Shot>& shots) {
  TRY(Json v, answerObject(answer));
  store::CloneAnalysis raw;
  if (!kAnalysis.read(v, raw)) return fail(shapeError());
  // Summary and structure are the only required parts; the other texts may be empty.
  if (blank(raw.Summary) || raw.Structure.empty()) return fail("解析结果缺少内容概括或结构，请重试");

  store::CloneAnalysis a;
  a.Summary = clip(raw.Summary, kSummaryLimit);
  a.Topic = clip(raw.Topic, kTopicLimit);
  a.Hook = clip(raw.Hook, kLongTextLimit);
  a.Style = clip(raw.Style, kLongTextLimit);
  a.Rhythm = clip(raw.Rhythm, kLongTextLimit);
  for (const auto& h : raw.Highlights) {
    std::string t = clip(h, kHighlightLimit);
    // Blank highlights are skipped before the count is tested and so do not use up one of the 12
    // places.
    if (!t.empty() && a.Highlights.size() < kMaxHighlights) a.Highlights.push_back(std::move(t));
  }
  // Beats are checked as positions 1 to n in the list, while the sheets show the shots' own
  // numbers; the two agree as long as the shots are numbered from 1 without gaps.
  const int n = static_cast<int>(shots.size());
  int lastTo = 0;
  for (const auto& b : raw.Structure) {
    if (a.Structure.size() >= kMaxBeats) break;
    // Drops beats that are reversed, out of range or overlap the last one kept. With 10 shots,
    // 1-3, 3-5, 4-6 and 12-13 leave 1-3 and 4-6: the second starts at 3, not after it, and the
    // last lies past the end. Gaps between beats are allowed.
    if (b.FromShot < 1 || b.ToShot < b.FromShot || b.ToShot > n || b.FromShot <= lastTo) continue;
    a.Structure.push_back({clip(b.Name, kBeatNameLimit), b.FromShot, b.ToShot, clip(b.Purpose, kBeatPurposeLimit)});
    lastTo = b.ToShot;
  }
  // The earlier test saw the raw list; this one catches a structure in which no beat was usable.
  if (a.Structure.empty()) return fail("解析结果的结构段落无效，请重试");
  // Points into raw.Shots, which must stay unchanged until the loop below is done.
  std::map<std::string, const store::CloneShotNote*, std::less<>> notes;
  for (const auto& note : raw.Shots) notes[note.ShotID] = &note;  // the last of an id counts
  // Walks the source shots, not the notes, so unknown ids vanish and a shot the model left out
  // gets a note with only its id.
  for (const auto& s : shots) {
    store::CloneShotNote out;
    if (auto it = notes.find(s.shot_id); it != notes.end()) {
      out.Scene = clip(it->second->Scene, kNoteScene);
      out.Camera = clip(it->second->Camera, kNoteCamera);
      out.Text = clip(it->second->Text, kNoteText);
      out.Role = clip(it->second->Role, kNoteRole);
    }
    out.ShotID = s.shot_id;
    a.Shots.push_back(std::move(out));
  }
  a.CreatedAt = std::chrono::system_clock::now();
  return a;
}

// Differs from parseAnalysis in tolerating gaps only up to a point: missing shots are filled from
// the source, but too many of them fail the whole answer.
Result<store::CloneRewrite> parseRewrite(const Json& answer, const std::vector<Shot>& shots, std::string_view idea) {
  TRY(Json v, answerObject(answer));
  store::CloneRewrite raw;
  if (!kRewrite.read(v, raw)) return fail(shapeError());

  // Here the first entry of a repeated id wins, whereas parseAnalysis takes the last.
  std::map<std::string, const store::CloneNewShot*, std::less<>> byID;
  for (const auto& s : raw.Shots) byID.try_emplace(s.ShotID, &s);  // the first of an id counts
  store::CloneRewrite out;
  out.Title = clip(raw.Title, kTitleLimit);
  out.Caption = clip(raw.Caption, kCaptionLimit);
  for (const auto& t : raw.Tags) {
    std::string tag = cleanTag(t);
    // Tags are cleaned before they are counted, so empty ones do not push out usable ones.
    if (!tag.empty() && out.Tags.size() < kAnswerTags) out.Tags.push_back(std::move(tag));
  }
  std::size_t missing = 0;
  for (const auto& s : shots) {
    store::CloneNewShot in;
    if (auto it = byID.find(s.shot_id); it != byID.end()) {
      in = *it->second;
    } else {
      // Keeping the footage along with the original lines leaves a shot the model skipped as it
      // was.
      in.Keep = true;
      in.Dialogue = s.lines;
      ++missing;
    }
    store::CloneNewShot shot;
    shot.ShotID = s.shot_id;
    shot.Keep = in.Keep;
    shot.Scene = clip(in.Scene, kShotScene);
    shot.Dialogue = clip(in.Dialogue, kShotDialogue);
    shot.Text = clip(in.Text, kShotText);
    shot.Prompt = clip(in.Prompt, kShotPrompt);
    // A shot to be generated needs a prompt, so the scene text stands in. It always fits, being
    // cut to 1000 where a prompt may have 2000; if both are empty the prompt stays empty.
    if (!shot.Keep && shot.Prompt.empty()) shot.Prompt = shot.Scene;
    out.Shots.push_back(std::move(shot));
  }
  // Exactly half may be missing: of 4 shots, 2 missing pass (4 > 4 is false) and 3 fail (6 > 4).
  if (2 * missing > shots.size()) return fail("改写结果缺少大部分镜头，请重试");
  // Either a title or a caption is enough; only the lack of both is an error.
  if (blank(out.Title) && blank(out.Caption)) return fail("改写结果缺少发布标题和文案，请重试");
  out.Idea = clip(idea, kIdeaLimit);
  out.UpdatedAt = std::chrono::system_clock::now();
  return out;
}

Result<store::CloneAnalysis> Analyze(const Context& ctx, const aiclient::Generate& generate,
                                     const std::vector<Shot>& shots, const std::vector<std::string>& sheetImages,
                                     const Source& src, const std::vector<std::vector<int>>& sheetNumbers) {
  // Both tests run before the model is called, so a clip without shots or images costs no request.
  if (shots.empty()) return fail("请先拆解视频");
  if (sheetImages.empty()) return fail("缺少镜头关键帧，请重新拆解视频");
  TRY(Json answer, generate(ctx, "analyze", analysisPrompt(shots, src, sheetNumbers), sheetImages));
  return parseAnalysis(answer, shots);
}

Result<store::CloneRewrite> Rewrite(const Context& ctx, const aiclient::Generate& generate,
                                    const std::vector<Shot>& shots, const store::CloneAnalysis* analysis,
                                    std::string_view idea, const Source& src) {
  if (analysis == nullptr) return fail("请先完成 AI 解析");
  // Cut once up front, so the prompt and the stored Idea come from the same text.
  const std::string cut = clip(idea, kIdeaLimit);
  // Sends no images: what the model knows of the pictures comes from the notes in the prompt.
  TRY(Json answer, generate(ctx, "rewrite", rewritePrompt(shots, *analysis, cut, src.portrait), std::nullopt));
  return parseRewrite(answer, shots, cut);
}

// Checks lengths, counts and shot ids only; blank texts pass. The first violation found decides
// the message.
Status CheckRewrite(const store::CloneRewrite* rewrite, const std::vector<Shot>& shots) {
  if (rewrite == nullptr) return fail("改写内容为空");
  const auto& r = *rewrite;
  if (utf8::count(r.Title) > kTitleLimit || utf8::count(r.Caption) > kCaptionLimit ||
      utf8::count(r.Idea) > kIdeaLimit || r.Tags.size() > kSavedTags)
    return fail("标题、文案或标签过长");
  for (const auto& t : r.Tags)
    if (utf8::count(t) > kTagLimit) return fail("话题标签过长");
  // Has to come before the loop, which indexes r.Shots by the positions of the current shots.
  if (r.Shots.size() != shots.size()) return fail("镜头数量与当前拆解不一致，请刷新后重试");
  for (std::size_t i = 0; i < shots.size(); ++i) {
    const auto& s = r.Shots[i];
    // Compares ids place by place, so swapped shots are refused even when the set of ids is the
    // same.
    if (s.ShotID != shots[i].shot_id) return fail("镜头顺序与当前拆解不一致，请刷新后重试");
    if (utf8::count(s.Scene) > kShotScene || utf8::count(s.Dialogue) > kShotDialogue ||
        utf8::count(s.Text) > kShotText || utf8::count(s.Prompt) > kShotPrompt)
      return fail(format("镜头 %d 的文字过长", static_cast<int>(i + 1)));
  }
  return {};
}

}  // namespace tavio::cloneai
