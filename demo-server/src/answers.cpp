/*
 * Answers the prompts of the demo server with canned Chinese text shaped as JSON, without calling
 * a model. demoAnswer hands the request to rawAnswer, which picks one builder by project type,
 * task and the opening words of the prompt. The builder cuts its data out of the prompt by fixed
 * Chinese markers, fills templates with it and lets the prompt's digest choose between stock
 * phrases. tidyAnswer then cleans doubled punctuation in the finished tree. Nothing is kept
 * between calls, so equal inputs give equal answers. A prompt whose opening or required data is
 * absent ends in an ErrPromptUnrecognised failure.
 */
#include "answers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/format.h"
#include "core/utf8.h"

namespace tavio::demo {

namespace {

using std::string;
using std::string_view;

// The short reason goes into the message in brackets, so a failure tells which builder gave up:
// "plot", "merge", or "type/task" when no builder matched.
Error unrecognised(string_view why) { return Error(format("%s（%s）", ErrPromptUnrecognised.text, why), ErrPromptUnrecognised); }

// substr clamps the length, so an s shorter than p simply compares unequal.
bool startsWith(string_view s, string_view p) { return s.substr(0, p.size()) == p; }

// The text after the first (or last) occurrence of marker.
std::optional<string_view> after(string_view s, string_view marker, bool last = false) {
  // The result is a view into s, so a caller that searches a local string must copy what it needs
  // before that string goes.
  auto pos = last ? s.rfind(marker) : s.find(marker);
  if (pos == string_view::npos) return std::nullopt;
  return s.substr(pos + marker.size());
}

// The integer written right after marker ("生成恰好 3 个" with marker "生成恰好 ").
std::optional<long long> intAfter(string_view s, string_view marker) {
  // from_chars skips no blanks, so the marker has to reach right up to the first digit, its
  // trailing space included. Reading stops at the first non-digit; no digits, or a number too
  // large for long long, gives nullopt.
  auto rest = after(s, marker);
  if (!rest) return std::nullopt;
  long long v = 0;
  auto [p, ec] = std::from_chars(rest->data(), rest->data() + rest->size(), v);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

// As intAfter, for a decimal number. from_chars also accepts "inf" and "nan", which could not
// serve as a duration, hence the isfinite test.
std::optional<double> doubleAfter(string_view s, string_view marker) {
  auto rest = after(s, marker);
  if (!rest) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(rest->data(), rest->data() + rest->size(), v);
  if (ec != std::errc() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// The JSON value that starts text (after blanks): an object or list is taken
// up to its matching bracket, so text may go on after it.
std::optional<Json> leadingJSON(string_view text) {
  // Counts brackets instead of parsing from the start, because the prompt goes on after the value
  // and the parser needs the exact slice. For {"a":"}"} followed by more text, the brace inside
  // the string is not counted and the slice ends at the second brace.
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\r' || text[i] == '\t')) ++i;
  if (i >= text.size() || (text[i] != '{' && text[i] != '[')) return std::nullopt;
  int depth = 0;
  bool inString = false;
  for (size_t j = i; j < text.size(); ++j) {
    char c = text[j];
    if (inString) {
      // Steps over the escaped character, so that \" does not end the string.
      if (c == '\\') ++j;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') {
      // The count does not tell { from [; a mismatched pair gets through here and is left to the
      // parser to reject.
      if (--depth == 0) {
        auto v = json::parse(text.substr(i, j - i + 1));
        if (!v) return std::nullopt;
        return *v;
      }
    }
  }
  // The text ended before the first bracket was closed.
  return std::nullopt;
}

// With last set, the search runs from the end, so an earlier copy of the marker in the prompt is
// passed over.
std::optional<Json> jsonAfter(string_view prompt, string_view marker, bool last = false) {
  auto rest = after(prompt, marker, last);
  if (!rest) return std::nullopt;
  return leadingJSON(*rest);
}

// A missing key, a value of another type and an obj that is no object all give the empty string,
// so callers need only one test before they fall back to a default.
string str(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<string>() : string();
}

// The same leniency as str: anything but a number gives the fallback, and callers choose one such
// as -1 that their own range check then refuses.
double num(const Json& obj, const char* key, double fallback = 0) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<double>() : fallback;
}

// Trims before it cuts, so leading blanks do not use up the allowance.
string clip(string_view s, size_t chars) { return string(utf8::prefix(utf8::trimSpace(s), chars)); }

// The line that follows marker, up to the next line break.
string lineAfter(string_view prompt, string_view marker) {
  auto rest = after(prompt, marker);
  if (!rest) return {};
  // On the last line find gives npos, and substr then takes all that is left.
  return utf8::trim(rest->substr(0, rest->find('\n')));
}

// A phrase chosen by the prompt's digest, so that the same prompt always gets
// the same words while different prompts read differently.
string_view pick(string_view seed, int salt, std::initializer_list<string_view> options) {
  // The salt separates several choices made from one prompt. It is narrowed to a single char, so
  // salts 256 apart choose alike.
  string h = crypto::sha256(string(seed) + static_cast<char>(salt));
  // The first two digest bytes form a number from 0 to 65535, low byte first. Bytes 5 and 1 give 5
  // + 256 = 261, and 261 % 3 = 0 takes the first of three options. The list must not be empty, as
  // its size is the divisor.
  size_t n = static_cast<unsigned char>(h[0]) | static_cast<unsigned char>(h[1]) << 8;
  return *(options.begin() + n % options.size());
}

// Non-empty lines of a text, trimmed.
std::vector<string> lines(string_view text) {
  std::vector<string> out;
  size_t start = 0;
  // start may equal the size, where substr is still valid and gives an empty line that is dropped;
  // the next start lies past the end and stops the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == string_view::npos) end = text.size();
    string l = utf8::trim(text.substr(start, end - start));
    if (!l.empty()) out.push_back(l);
    start = end + 1;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Drama series ("VIRAL_DRAMA").

Result<Json> dramaPlot(string_view prompt) {
  // Merges the dialogue cues three by three into timeline entries. An empty cue list is accepted
  // and gives an empty timeline; a missing episode number, duration or list is a failure.
  auto episode = intAfter(prompt, "分析第 ");
  auto duration = doubleAfter(prompt, "视频时长 ");
  auto cues = jsonAfter(prompt, "台词资料：");
  if (!episode || !duration || !cues || !cues->is_array()) return fail(unrecognised("plot"));
  Json timeline = Json::array();
  // Seven cues make the groups 0-2, 3-5 and 6 alone; the std::min calls below keep the short last
  // group inside the list.
  for (size_t i = 0; i < cues->size() && timeline.size() < 100; i += 3) {
    const Json& first = (*cues)[i];
    const Json& last = (*cues)[std::min(i + 2, cues->size() - 1)];
    double start = num(first, "start_seconds", -1);
    // An end past the video is pulled back to its duration. A missing time reads as -1, and the
    // check below then drops the group.
    double end = std::min(num(last, "end_seconds", -1), *duration);
    string text;
    for (size_t k = i; k < std::min(i + 3, cues->size()); ++k) {
      string t = utf8::trim(str((*cues)[k], "text"));
      if (t.empty()) continue;
      if (!text.empty()) text += "；";
      text += t;
    }
    text = string(utf8::truncateBytes(text, 600));
    // Drops groups without a start, groups left with no length after the clamp (they begin at or
    // after the end of the video), and groups without words.
    if (start < 0 || !(start < end) || text.empty()) continue;
    timeline.push_back({{"start_seconds", start}, {"end_seconds", end}, {"text", text}});
  }
  string opening = cues->empty() ? string("本集对白") : clip(str((*cues)[0], "text"), 24);
  Json answer = {
      {"summary", format("第 %d 集从“%s”开始，人物关系逐步展开，矛盾在结尾%s。", *episode, opening,
                         pick(prompt, 1, {"升级", "爆发", "留下悬念"}))},
      {"timeline", timeline},
      {"characters",
       {{{"name", "主角（待确认）"}, {"description", "推动本集剧情的核心人物，与对手关系紧张"}},
        {{"name", "对手（待确认）"}, {"description", "与主角立场相反，制造本集主要冲突"}}}},
      {"conflicts", {format("主角与对手围绕“%s”发生%s", clip(opening, 12), pick(prompt, 2, {"正面冲突", "误会", "争执"}))}},
  };
  return answer;
}

// Writes a script of 15-second scenes that together cover the target duration exactly.
Result<Json> dramaOutline(string_view prompt) {
  auto target = intAfter(prompt, "当前目标时长为");
  auto payload = jsonAfter(prompt, "\n创作资料：");
  if (!target || *target <= 0 || !payload || !payload->is_object()) return fail(unrecognised("outline"));
  string idea = clip(str(*payload, "idea"), 60);
  // The plot stands in for a missing idea, and a fixed phrase for both, so the templates below are
  // never filled with an empty quotation.
  if (idea.empty()) idea = clip(str(*payload, "plot"), 60);
  if (idea.empty()) idea = "一次意外的重逢";
  string script;
  long long t = 0;
  int part = 1;
  static constexpr string_view kBeats[] = {"开场钩子：主角陷入困境", "冲突升级：对手步步紧逼", "反转：隐藏的真相浮出水面",
                                           "高潮：主角当众做出选择", "结尾：留下新的悬念"};
  // A target of 40 gives 0-15, 15-30 and 30-40; the last scene is cut to fit. The five beats
  // repeat from the sixth scene on, so 90 seconds end on the opening beat again.
  while (t < *target) {
    long long end = std::min(t + 15, *target);
    script += format("%02d:%02d-%02d:%02d %s。场景：第 %d 场，人物动作与台词围绕“%s”展开。\n", t / 60, t % 60, end / 60,
                     end % 60, kBeats[(part - 1) % 5], part, idea);
    t = end;
    ++part;
  }
  return Json{{"synopsis", format("围绕“%s”，主角在 %d 秒内经历困境、反转与选择，结尾留下悬念。", idea, *target)},
              {"script", script}};
}

// Three shots of five seconds; their times count from the start of the segment, not of the
// episode. The salts segment * 3 + k do not overlap between neighbours: segment 1 uses 3 to 5,
// segment 2 uses 6 to 8.
Json dramaShots(string_view seed, const string& speaker, int segment) {
  Json shots = Json::array();
  static constexpr string_view kPrompts[] = {"近景，人物神情紧张，暖色室内光", "中景，两人对峙，镜头缓慢推进",
                                             "特写，手部动作停顿，背景虚化"};
  for (int k = 0; k < 3; ++k) {
    shots.push_back({{"start_seconds", k * 5},
                     {"end_seconds", k * 5 + 5},
                     {"speaker", speaker},
                     {"dialogue", format("第 %d 段第 %d 句：%s", segment, k + 1,
                                         pick(seed, segment * 3 + k, {"你终于来了。", "这件事没有那么简单。", "我不会再退让。"}))},
                     {"prompt", string(kPrompts[k])}});
  }
  return shots;
}

// Serves both the storyboard and the rewrite of one segment. The number of segments comes from the
// prompt itself and is held to 1 to 1000 before anything is built.
Result<Json> dramaSegments(string_view prompt, bool rewrite) {
  auto count = intAfter(prompt, "生成恰好 ");
  auto payload = jsonAfter(prompt, "\n创作资料：");
  if (!count || *count < 1 || *count > 1000 || !payload || !payload->is_object()) return fail(unrecognised("storyboard"));
  // A rewrite replaces one existing segment, so any other count means that the prompt is not the
  // expected one.
  if (rewrite && *count != 1) return fail(unrecognised("rewrite"));
  string speaker = "旁白";
  // The first listed character speaks all the dialogue; without a usable name the narrator does.
  if (auto it = payload->find("characters"); it != payload->end() && it->is_array() && !it->empty()) {
    string name = clip(str((*it)[0], "name"), 40);
    if (!name.empty()) speaker = name;
  }
  Json segments = Json::array();
  for (int s = 1; s <= *count; ++s) {
    string summary;
    if (rewrite) {
      // Without a current_segment the empty object stands in, str finds no summary, and the fixed
      // wording below is used.
      string old = clip(str(payload->value("current_segment", Json::object()), "summary"), 80);
      summary = old.empty() ? string("改写后的片段") : format("%s（改写）", old);
    } else {
      summary = format("片段 %d：%s", s, pick(prompt, s, {"冲突开场", "情绪推进", "真相揭晓", "悬念收尾"}));
    }
    segments.push_back({{"summary", summary}, {"shots", dramaShots(prompt, speaker, s)}});
  }
  return Json{{"segments", segments}};
}

// Looks for listed words in the dialogue and the prompt of each shot and proposes the text with a
// milder word. A payload without segments gives an empty list of findings, not a failure.
Result<Json> dramaRisk(string_view prompt) {
  auto payload = jsonAfter(prompt, "\n创作资料：");
  if (!payload || !payload->is_object()) return fail(unrecognised("risk"));
  // The order matters, as the first listed word found decides the finding. For "他拿枪打死了人" that is
  // "打死", and the proposal "他拿枪教训了人" keeps "枪".
  static const std::pair<string_view, string_view> kWords[] = {
      {"打死", "教训"}, {"杀", "赶走"}, {"血", "红"}, {"枪", "道具"}, {"毒", "药"}, {"赌", "比试"}};
  Json findings = Json::array();
  auto segs = payload->find("segments");
  if (segs != payload->end() && segs->is_array()) {
    for (const Json& seg : *segs) {
      auto shots = seg.find("shots");
      if (!seg.is_object() || shots == seg.end() || !shots->is_array()) continue;
      for (const Json& shot : *shots) {
        string id = str(shot, "id");
        // A finding points at its shot by id, so a shot without one cannot be reported.
        if (id.empty()) continue;
        for (const char* field : {"dialogue", "prompt"}) {
          string text = str(shot, field);
          for (auto [word, soft] : kWords) {
            if (text.find(word) == string::npos) continue;
            string after = text;
            // Searches from the start again after each replacement. This ends only because no
            // replacement contains the word it stands for; a new pair in kWords must keep to that.
            for (size_t p; (p = after.find(word)) != string::npos;) after.replace(p, word.size(), soft);
            findings.push_back({{"shot_id", id},
                                {"field", field},
                                {"category", word == "赌" ? "违规行为" : "暴力血腥"},
                                {"reason", format("含有“%s”，可能触发平台审核", word)},
                                {"after", string(utf8::truncateBytes(after, 10000))}});
            // One finding for each field at most, even if more of the words occur in it.
            break;
          }
          // Checked after each field, so the list stops at exactly 300 and the remaining shots are
          // not looked at.
          if (findings.size() >= 300) return Json{{"findings", findings}};
        }
      }
    }
  }
  return Json{{"findings", findings}};
}

// Names up to 12 of the listed frames as characters. The number of images matters only in being
// non-zero; the frames come from the prompt's list.
Result<Json> dramaPortraits(string_view prompt, size_t images) {
  auto frames = jsonAfter(prompt, "画面资料：");
  if (!frames || !frames->is_array() || images == 0) return fail(unrecognised("portraits"));
  Json characters = Json::array();
  for (size_t i = 0; i < frames->size() && characters.size() < 12; ++i) {
    string id = str((*frames)[i], "id");
    if (id.empty()) continue;
    // The numbers shown use the place in the full list, so a skipped frame leaves a gap: with no
    // id on frame 2, the entries read 1 and 3. The crop is the same for each frame and stays
    // within 0 to 1 (0.25 + 0.5 and 0.1 + 0.6).
    characters.push_back({{"frame_id", id},
                          {"name", format("人物%d（待确认）", i + 1)},
                          {"description", format("第 %d 张候选画面中的%s，姓名待确认", i + 1,
                                                 pick(prompt, static_cast<int>(i), {"年轻女性", "中年男性", "年轻男性"}))},
                          {"crop", {{"x", 0.25}, {"y", 0.1}, {"width", 0.5}, {"height", 0.6}}}});
  }
  return Json{{"characters", characters}};
}

// ---------------------------------------------------------------------------
// Hot drama ("HOT_DRAMA"). The answers are built from what the user wrote:
// the topic, the genre, the names, roles and style words of the request come
// back in the series, the episodes follow their outline entries, and every
// shot is drawn from one line of the script it splits.

// The first of words found in text (earliest position; the longer word where
// two start at the same place).
string firstWord(string_view text, std::span<const string_view> words) {
  // Positions are byte offsets, which order the words just as character positions would.
  size_t best = string_view::npos;
  string_view found;
  for (string_view w : words) {
    size_t at = text.find(w);
    if (at == string_view::npos) continue;
    // In "古装宫斗" both "古装" and "古装宫斗" match at offset 0, and the length test keeps the fuller one.
    if (at < best || (at == best && w.size() > found.size())) {
      best = at;
      found = w;
    }
  }
  return string(found);
}

// The words written after one of the markers ("主角是失忆女警，…" → "失忆女警"),
// up to the next punctuation or space, at most max characters.
string phraseAfter(string_view text, std::initializer_list<string_view> markers, size_t max) {
  // Markers are tried in the order given, not by their place in the text, so the first in the list
  // wins even if another occurs earlier.
  for (string_view m : markers) {
    auto rest = after(text, m);
    if (!rest) continue;
    string out;
    size_t n = 0;
    for (size_t i = 0; i < rest->size() && n < max;) {
      size_t len = 1;
      unsigned char c = static_cast<unsigned char>((*rest)[i]);
      // The lead byte tells how long the UTF-8 character is, so that max counts characters and
      // none is cut in half.
      if (c >= 0xF0) len = 4;
      else if (c >= 0xE0) len = 3;
      else if (c >= 0xC0) len = 2;
      string_view ch = rest->substr(i, len);
      // Besides punctuation, the joining words "的", "和" and "与" end the phrase: "主角是失忆的女警" gives
      // "失忆".
      if (ch == " " || ch == "\n" || ch == "\t" || ch == "，" || ch == "。" || ch == "；" || ch == "、" || ch == "！" ||
          ch == "？" || ch == "," || ch == "." || ch == ";" || ch == "（" || ch == "(" || ch == "：" || ch == ":" ||
          ch == "的" || ch == "和" || ch == "与")
        break;
      out += ch;
      i += len;
      ++n;
    }
    // A marker directly followed by a stop character yields nothing, and the next marker gets its
    // turn.
    if (!out.empty()) return out;
  }
  return {};
}

// The order in this list has no effect, since firstWord decides by position and then by length.
constexpr string_view kGenres[] = {
    "都市悬疑", "都市奇幻", "都市情感", "都市励志", "古装宫斗", "古装权谋", "校园青春", "仙侠玄幻", "星际科幻", "末世求生",
    "悬疑",     "奇幻",     "古装",     "宫斗",     "仙侠",     "玄幻",     "科幻",     "校园",     "甜宠",     "职场",
    "家庭",     "武侠",     "末世",     "复仇",     "逆袭",     "喜剧",     "恋爱",     "刑侦",     "推理",     "穿越",
    "重生",     "励志",     "治愈",     "惊悚"};
// Serves two purposes: hotSeries takes its drawing style from here, and creationPrompt uses it to
// see whether the user already named a style.
constexpr string_view kStyleWords[] = {
    "水彩", "水墨", "国风", "国漫", "厚涂", "赛博朋克", "像素", "日系", "美漫", "韩漫", "赛璐璐", "Q版", "油画", "黑白漫画", "3D", "手绘", "蜡笔", "版画"};

// One person of the series.
struct HotPerson {
  // hotSeries fills all four; hotBible reads back only name, role and look and leaves personality
  // empty.
  string name, role, look, personality;
};

// What a series prompt asks for.
struct HotAsk {
  // A field is empty when the prompt has no such line; hotSeries treats only an empty topic as a
  // failure and has defaults for the others.
  string topic, title, genre, logline, hook, request;
  std::vector<string> directions;
};

HotAsk hotAsk(string_view prompt) {
  // Cuts the prompt off where the instructions begin, so that labels quoted there are not read as
  // the user's data. Without that heading, npos keeps the whole prompt.
  string_view head = prompt.substr(0, prompt.find("\n\n要求："));
  HotAsk a;
  a.topic = lineAfter(head, "热点：");
  a.title = lineAfter(head, "选题剧名：");
  a.genre = lineAfter(head, "题材：");
  a.logline = lineAfter(head, "卖点：");
  a.hook = lineAfter(head, "开场钩子：");
  a.request = lineAfter(head, "用户的额外要求：");
  string dirs = lineAfter(head, "分集方向：");
  // Splits at the full-width semicolon, which takes several bytes, so start moves on by its byte
  // length. Blank parts are dropped, and later directions move up.
  for (size_t start = 0; !dirs.empty() && start <= dirs.size();) {
    size_t end = dirs.find("；", start);
    string d = utf8::trim(string_view(dirs).substr(start, end == string::npos ? string::npos : end - start));
    if (!d.empty()) a.directions.push_back(d);
    if (end == string::npos) break;
    start = end + string_view("；").size();
  }
  return a;
}

// The scene places of a genre, used for the scene headings of its scripts.
std::vector<string> placesOf(string_view genre) {
  // The tests run from top to bottom and the first hit decides: a genre with both "校园" and "悬疑"
  // gets the school places. Each list must hold at least one entry, because hotScript takes an
  // index modulo its size.
  if (genre.find("古装") != string_view::npos || genre.find("宫") != string_view::npos || genre.find("武侠") != string_view::npos ||
      genre.find("仙侠") != string_view::npos)
    return {"王府正厅·日", "城外竹林·夜", "长街茶楼·日", "后院回廊·夜"};
  if (genre.find("校园") != string_view::npos) return {"教室·日", "操场看台·黄昏", "图书馆·夜", "天台·日"};
  if (genre.find("科幻") != string_view::npos || genre.find("末世") != string_view::npos)
    return {"废弃基地·夜", "指挥舱·日", "地下通道·夜", "城市废墟·黄昏"};
  if (genre.find("悬疑") != string_view::npos || genre.find("刑侦") != string_view::npos || genre.find("推理") != string_view::npos)
    return {"警局办公室·夜", "案发旧楼·夜", "雨中街口·夜", "档案室·日"};
  return {"城市天台·日", "老街小店·夜", "公司会议室·日", "雨中站台·夜"};
}

constexpr string_view kSceneNumbers[] = {"一", "二", "三", "四", "五", "六", "七", "八"};

// A script written by scenes: a heading line, picture lines and "角色名：台词".
string hotScript(string_view seed, const std::vector<HotPerson>& people, string_view genre, string_view summary,
                 string_view hook, int episode) {
  // The layout has to stay readable for hotStoryboard, which takes 【…】 lines as scene headings and
  // splits other lines at the first "：".
  std::vector<string> places = placesOf(genre);
  const HotPerson& lead = people.at(0);
  // With a single person in the cast, the lead also speaks the replies.
  const HotPerson& other = people.size() > 1 ? people[1] : people[0];
  string s;
  for (int scene = 0; scene < 4; ++scene) {
    // The episode number shifts the places, so episode 1 opens at the first and episode 2 at the
    // second. Episodes count from 1; a lower number could make the index negative.
    s += format("【场景%s：%s】\n", kSceneNumbers[scene], places[(scene + episode - 1) % places.size()]);
    switch (scene) {
      case 0:
        s += format("画面：%s（%s）站在原地，%s。\n", lead.name, clip(lead.look, 30), clip(summary, 40));
        s += format("%s：%s\n", lead.name, pick(seed, 1, {"这件事，我一定要查清楚。", "我不会再躲了。", "原来一切都是从这里开始的。"}));
        s += format("%s：%s\n", other.name, pick(seed, 2, {"你真的想知道答案吗？", "跟我来，时间不多了。", "有些事，你最好别碰。"}));
        break;
      case 1:
        s += format("画面：镜头推近，%s低头看着手里的线索，神情一紧。\n", lead.name);
        s += format("%s：%s\n", lead.name, pick(seed, 3, {"这上面的字迹，我见过。", "你早就知道，对不对？", "我们之间，还差一个真相。"}));
        s += format("%s：%s\n", other.name, pick(seed, 4, {"我只能告诉你这么多。", "别相信你看到的一切。", "等你准备好，我会说的。"}));
        break;
      case 2:
        s += format("画面：%s与%s对峙，周围的人都安静下来。\n", lead.name, other.name);
        s += format("%s：%s\n", lead.name, pick(seed, 5, {"今天，我要一个答案。", "你欠我一个解释。", "我已经不是从前的我了。"}));
        s += format("%s：%s\n", other.name, pick(seed, 6, {"好，我告诉你。", "你会后悔的。", "这一次，我站在你这边。"}));
        break;
      default:
        s += format("画面：%s转身离开，背影被灯光拉得很长。\n", lead.name);
        s += format("%s：%s\n", lead.name, pick(seed, 7, {"明天，一切都会不一样。", "该来的，总会来。", "我记住了。"}));
        // The closing picture carries the episode's cliffhanger, or a knock at the door when none
        // was given.
        s += format("画面：%s。镜头推近%s惊愕的脸。", hook.empty() ? string_view("门外传来急促的敲门声") : hook, lead.name);
        break;
    }
  }
  return s;
}

// Builds the whole series: cast, six-episode outline and the script of the first episode. Whatever
// the user wrote is preferred, then words found in the request, and last a stock phrase chosen by
// digest.
Result<Json> hotSeries(string_view prompt) {
  HotAsk ask = hotAsk(prompt);
  if (ask.topic.empty()) return fail(unrecognised("series"));
  // The request stands first because firstWord takes the earliest match, so a genre named there
  // beats one in the topic, title or selling point.
  string said = ask.request + "\n" + ask.topic + "\n" + ask.title + "\n" + ask.logline;
  string subject = clip(ask.topic, 12);
  string genre = !ask.genre.empty() ? clip(ask.genre, 6) : firstWord(said, kGenres);
  if (genre.empty()) genre = string(pick(prompt, 3, {"都市奇幻", "都市情感", "逆袭"}));
  string styleWord = firstWord(ask.request + "\n" + ask.topic, kStyleWords);
  string style = styleWord.empty() ? string("日系厚涂漫画风，暖色调") : format("%s漫画风，画面统一", styleWord);

  // The lead: the role and name the request gives ("主角是失忆女警", "名叫沈念").
  string role = phraseAfter(said, {"主角是", "主角为", "女主是", "男主是", "主人公是", "主角：", "女主角是", "男主角是"}, 12);
  string name = phraseAfter(said, {"名叫", "名字叫", "叫做", "取名"}, 4);
  // The lead is a woman unless the role contains "男" or the text speaks of a "男主". The choice also
  // sets the stock names, the look and the second character, who is of the other sex.
  bool male = role.find("男") != string::npos || said.find("男主") != string::npos;
  if (name.empty()) name = string(male ? pick(prompt, 4, {"陆沉", "江屿", "沈川"}) : pick(prompt, 4, {"林夏", "沈念", "苏晚"}));
  std::vector<HotPerson> people = {
      {name, role.empty() ? string(male ? "男主角" : "女主角") : format("主角，%s", role),
       male ? "二十八岁，深棕碎发，黑色长风衣，右眉一道浅疤" : "二十五岁，黑色齐肩短发，深蓝外套，左耳一枚银色耳钉",
       role.find("失忆") != string::npos ? "坚韧、敏锐，执着于找回过去" : "倔强、心软"},
      {male ? "苏蔓" : "顾言", male ? "女主角，知道秘密的人" : "男主角，身份成谜的同伴",
       male ? "二十四岁，粉色长卷发，亮黄色卫衣，圆框眼镜" : "二十八岁，利落短发，灰色高领毛衣，手腕一块旧表", "冷静、护短"},
      {"周启", "反派，藏在暗处的对手", "四十五岁，背头，灰色西装，金丝眼镜", "精明、多疑"},
  };
  Json characters = Json::array();
  for (const auto& p : people)
    characters.push_back({{"name", p.name}, {"role", p.role}, {"look", p.look}, {"personality", p.personality}});

  Json outline = Json::array();
  static constexpr string_view kTitles[] = {"意外来信", "暗流涌动", "真相一角", "针锋相对", "绝地反击", "尘埃落定"};
  // The count must match kTitles. The user's directions fill the first episodes and the template
  // the rest: with two directions, episodes 3 to 6 are generated.
  for (int i = 0; i < 6; ++i) {
    string summary = i < static_cast<int>(ask.directions.size())
                         ? clip(ask.directions[i], 80)
                         : format("第 %d 集：围绕“%s”，%s与%s%s。", i + 1, subject, name, people[1].name,
                                  pick(prompt, i, {"联手追查线索", "产生误会又化解", "与周启正面交锋"}));
    // The hook the user gave belongs to the opening episode only; the others get a stock one.
    outline.push_back({{"title", string(kTitles[i])},
                       {"summary", summary},
                       {"hook", i == 0 && !ask.hook.empty() ? clip(ask.hook, 30)
                                                             : string(pick(prompt, i + 20, {"神秘人现身", "证据突然消失", "同伴身份曝光"}))}});
  }
  string title = !ask.title.empty() ? clip(ask.title, 12) : clip(subject + string(pick(prompt, 30, {"之谜", "风云", "逆袭记"})), 12);
  string logline = !ask.logline.empty()
                       ? clip(ask.logline, 40)
                       : clip(format("%s%s因“%s”卷入风波，一步步揭开真相", role.empty() ? string() : role, name, subject), 40);
  // The first script is written from the finished outline entry, so that its summary and hook
  // agree with what the outline promises.
  string firstSummary = outline[0]["summary"].get<string>();
  // The episode title repeats kTitles[0], the title of the first outline entry, and has to change
  // together with it.
  return Json{{"series",
               {{"title", title},
                {"genre", genre},
                {"logline", logline},
                {"world", clip(format("%s题材的故事，围绕“%s”展开，%s身边的每个人都藏着秘密。", genre, subject, name), 150)},
                {"style", clip(style, 30)},
                {"characters", characters},
                {"outline", outline}}},
              {"episode",
               {{"title", "意外来信"},
                {"script", hotScript(prompt, people, genre, firstSummary, outline[0]["hook"].get<string>(), 1)}}}};
}

// The series bible of a storyboard or episode prompt, read back.
struct HotBible {
  // genre and style may be empty; people holds at least one entry once hotBible returns.
  string genre, style;
  std::vector<HotPerson> people;
};

HotBible hotBible(string_view prompt) {
  HotBible b;
  // One line holds title, genre and style. The genre ends at the next "，" while the style runs to
  // the end of the line, so it has to come last there.
  string head = lineAfter(prompt, "剧名：");
  if (auto g = after(head, "题材：")) b.genre = utf8::trim(g->substr(0, g->find("，")));
  if (auto st = after(head, "画风：")) b.style = utf8::trim(*st);
  if (auto rest = after(prompt, "\n人物：\n")) {
    // The cast list ends at the outline heading or at the first line that is not a "- " item,
    // whichever comes first.
    for (const string& l : lines(rest->substr(0, rest->find("分集大纲：")))) {
      if (!startsWith(l, "- ")) break;
      string_view body = string_view(l).substr(2);
      size_t colon = body.find("：");
      if (colon == string_view::npos) continue;
      HotPerson p;
      // The line "- 林夏：女主角；外形：黑色短发；…" gives the name "林夏", the role "女主角" and the look "黑色短发".
      p.name = utf8::trim(body.substr(0, colon));
      string_view restOf = body.substr(colon + string_view("：").size());
      p.role = utf8::trim(restOf.substr(0, restOf.find("；")));
      if (auto look = after(restOf, "外形：")) p.look = utf8::trim(look->substr(0, look->find("；")));
      if (!p.name.empty()) b.people.push_back(std::move(p));
    }
  }
  // hotScript needs at least one person, so an unreadable cast becomes one nameless lead.
  if (b.people.empty()) b.people.push_back({"主角", "主角", "", ""});
  return b;
}

// Groups consecutive durations into runs of at most 60 seconds; 1-based shot numbers.
std::vector<std::vector<int>> groupShots(const std::vector<int>& seconds) {
  std::vector<std::vector<int>> groups;
  int sum = 0;
  for (size_t i = 0; i < seconds.size(); ++i) {
    // Durations 30, 20, 15 and 40 give {1, 2} and {3, 4}, since 50 + 15 would pass 60. A single
    // shot longer than 60 seconds is not split and stands in a group of its own.
    if (groups.empty() || sum + seconds[i] > 60) {
      groups.emplace_back();
      sum = 0;
    }
    groups.back().push_back(static_cast<int>(i) + 1);
    sum += seconds[i];
  }
  return groups;
}

// Writes one video prompt for each group of shots. seconds and prompts run in parallel and must
// have the same length, because both are indexed by the shot number minus one.
Json segmentsFor(const std::vector<int>& seconds, const std::vector<string>& prompts) {
  Json segments = Json::array();
  for (const auto& g : groupShots(seconds)) {
    int total = 0;
    for (int n : g) total += seconds[n - 1];
    string p = format("多镜头视频，共 %d 秒，按顺序切换镜头，人物外形和画风前后一致。\n", total);
    int start = 0;
    for (size_t j = 0; j < g.size(); ++j) {
      int d = seconds[g[j] - 1];
      // Inside the prompt, shots and times start afresh for each segment, while "shots" below
      // keeps the numbers of the whole episode. Shots 3 and 4 of 15 and 40 seconds read as
      // 镜头1（0-15秒） and 镜头2（15-55秒）.
      p += format("镜头%d（%d-%d秒）：%s\n", j + 1, start, start + d, prompts[g[j] - 1]);
      start += d;
    }
    p += format("竖屏 9:16，共 %d 秒，多镜头切换，不要字幕和水印。", total);
    Json nums = Json::array();
    for (int n : g) nums.push_back(n);
    segments.push_back({{"shots", nums}, {"prompt", p}});
  }
  return segments;
}

// Turns the script into shots by walking its lines in order, then groups the shots into segments.
Result<Json> hotStoryboard(string_view prompt) {
  // Zero stands for no count given; the number of script lines then decides.
  long long want = 0;
  if (auto n = intAfter(prompt, "严格拆成 ")) want = *n;
  if (want < 0 || want > 200) return fail(unrecognised("storyboard"));
  HotBible bible = hotBible(prompt);
  // The script's lines, each remembered with the scene it stands in.
  struct Beat {
    string place, speaker, text;
  };
  std::vector<Beat> beats;
  if (auto body = after(prompt, "剧本：\n")) {
    string_view b = *body;
    b = b.substr(0, b.find("\n\n要求："));
    string place;
    for (const string& l : lines(b)) {
      // A line wholly in brackets is a scene heading. It makes no shot itself, but gives its place
      // to the lines after it.
      if ((startsWith(l, "【") && l.ends_with("】")) || (startsWith(l, "[") && l.ends_with("]"))) {
        size_t open = startsWith(l, "【") ? string_view("【").size() : 1;
        size_t close = l.ends_with("】") ? string_view("】").size() : 1;
        string inner = l.substr(open, l.size() - open - close);
        // "场景一：教室·日" leaves "教室·日"; a heading without a colon is used whole.
        auto colon = after(inner, "：");
        place = colon ? string(*colon) : inner;
        continue;
      }
      size_t colon = l.find("：");
      // No colon, or nothing before it, means that nobody speaks: the line is kept as a
      // description with an empty speaker.
      if (colon == string::npos || colon == 0) {
        beats.push_back({place, "", l});
        continue;
      }
      beats.push_back({place, l.substr(0, colon), utf8::trim(string_view(l).substr(colon + string_view("：").size()))});
    }
  }
  // The modulo below needs at least one beat, even for a prompt without a script.
  if (beats.empty()) beats.push_back({"", "画面", "人物登场"});
  // Three lines still make 5 shots, by starting over with the first two; 20 lines make 12, and
  // those after the twelfth are left out.
  long long count = want > 0 ? want : std::clamp<long long>(static_cast<long long>(beats.size()), 5, 12);
  string style = bible.style.empty() ? string("漫画风") : bible.style;
  Json shots = Json::array();
  std::vector<int> seconds;
  std::vector<string> prompts;
  for (long long i = 0; i < count; ++i) {
    const Beat& beat = beats[static_cast<size_t>(i) % beats.size()];
    // Picture, camera and narrator lines have a label before the colon too, but show no person
    // speaking.
    bool direction = beat.speaker.empty() || beat.speaker == "画面" || beat.speaker == "镜头" || beat.speaker == "旁白";
    const HotPerson* who = nullptr;
    // who stays null for a speaker missing from the cast; the shot then names the speaker without
    // describing a look.
    for (const auto& p : bible.people)
      if (!direction && p.name == beat.speaker) who = &p;
    string place = beat.place.empty() ? string("室内") : beat.place;
    string size = string(pick(prompt, static_cast<int>(i) + 40, {"近景", "中景", "特写"}));
    string body;
    if (who)
      body = format("%s，%s（%s）开口说：“%s”，表情随台词变化", size, who->name,
                    who->look.empty() ? string("外形与前面镜头一致") : clip(who->look, 40), clip(beat.text, 40));
    else if (!direction)
      body = format("%s，%s开口说：“%s”", size, beat.speaker, clip(beat.text, 40));
    else
      body = format("%s，%s", size, clip(beat.text, 60));
    int d = who || !direction ? 4 : 5;
    string p = format("%s，%s，%s，镜头缓慢推进，竖屏 9:16，约 %d 秒，不要字幕和水印", style, place, body, d);
    // Of the lines without a speaking person only the narrator's are heard, so a picture or camera
    // line leaves "line" empty.
    string line = direction ? (beat.speaker == "旁白" ? clip(beat.text, 100) : string()) : clip(beat.text, 100);
    shots.push_back({{"duration_seconds", d},
                     {"scene", clip(format("%s：%s", place, direction ? beat.text : beat.speaker + "说话"), 40)},
                     {"line", line},
                     {"prompt", p}});
    seconds.push_back(d);
    prompts.push_back(p);
  }
  return Json{{"shots", shots}, {"segments", segmentsFor(seconds, prompts)}};
}

// Groups shots that are already fixed: it reads their durations and prompts back from the text and
// leaves their order alone.
Result<Json> hotMerge(string_view prompt) {
  std::vector<int> seconds;
  std::vector<string> prompts;
  string_view rest = prompt;
  // Shots must be numbered from 1 without a gap; the first number not found ends the list, and
  // what was read up to there is used.
  for (int n = 1;; ++n) {
    string marker = format("镜头 %d（", n);
    auto pos = rest.find(marker);
    if (pos == string_view::npos) break;
    // Moving past the marker makes the searches for this shot's prompt and for the next number
    // start behind it.
    rest = rest.substr(pos + marker.size());
    int d = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), d);
    if (ec != std::errc()) break;
    // Zero or a negative duration is raised to one second, so that each shot takes up time in its
    // segment.
    seconds.push_back(std::max(d, 1));
    string shotPrompt = lineAfter(rest, "提示词：");
    prompts.push_back(shotPrompt.empty() ? format("第 %d 个镜头", n) : shotPrompt);
  }
  if (seconds.empty()) return fail(unrecognised("merge"));
  return Json{{"segments", segmentsFor(seconds, prompts)}};
}

Result<Json> hotEpisode(string_view prompt) {
  auto n = intAfter(prompt, "写第 ");
  if (!n || *n < 1) return fail(unrecognised("episode"));
  HotBible bible = hotBible(prompt);
  // "本集大纲：《标题》梗概（结尾悬念：悬念）" when the outline has this episode.
  string title, summary, hook;
  // "《针锋相对》两人对峙（结尾悬念：门开了）" splits into the title "针锋相对", the summary "两人对峙" and the hook "门开了".
  // The hook ends at the last "）", so it may contain brackets itself.
  string entry = lineAfter(prompt, "本集大纲：");
  if (!entry.empty()) {
    if (auto t = after(entry, "《")) title = string(t->substr(0, t->find("》")));
    if (auto rest = after(entry, "》")) summary = string(rest->substr(0, rest->find("（结尾悬念：")));
    if (auto h = after(entry, "（结尾悬念：")) hook = string(h->substr(0, h->rfind("）")));
  }
  if (summary.empty()) summary = "顺着上一集的悬念，新的线索浮出水面";
  if (title.empty()) title = format("第 %d 集 %s", *n, pick(prompt, 1, {"风波再起", "暗潮汹涌", "真相逼近"}));
  string request = lineAfter(prompt, "用户的额外要求：");
  string script = hotScript(prompt, bible.people, bible.genre, summary, hook, static_cast<int>(*n));
  // The user's wish becomes a picture line ahead of the first scene heading, where hotStoryboard
  // would read it as a beat without a place.
  if (!request.empty()) script = format("画面：%s\n%s", clip(request, 60), script);
  return Json{{"title", title}, {"script", script}};
}

// ---------------------------------------------------------------------------
// Studio prompts ("IMAGE_TO_VIDEO", "CHAR_REPLACE", "PROD_REPLACE").

Result<Json> studioPrompts(string_view prompt, size_t images) {
  string idea = clip(lineAfter(prompt, "用户的想法："), 60);
  string target = clip(lineAfter(prompt, "替换目标（用户描述）："), 40);
  Json items = Json::array();
  static constexpr string_view kMarker = "（type 写 \"";
  // Each marker in the prompt stands for one type of prompt asked for and yields one item, so the
  // answer follows the prompt's own list and order.
  for (size_t pos = prompt.find(kMarker); pos != string_view::npos; pos = prompt.find(kMarker, pos + 1)) {
    size_t keyStart = pos + kMarker.size();
    size_t keyEnd = prompt.find('"', keyStart);
    if (keyEnd == string_view::npos) break;
    string key(prompt.substr(keyStart, keyEnd - keyStart));
    size_t lineStart = prompt.rfind("\n- ", pos);
    // The title is the text between the list dash and the marker; with no dash before it, the type
    // key serves instead.
    string title = lineStart == string_view::npos ? key : utf8::trim(prompt.substr(lineStart + 3, pos - lineStart - 3));
    string_view hintRest = prompt.substr(keyEnd);
    string hint = lineAfter(hintRest, "）：");
    // The user's idea replaces the hint of the item, and a replacement target replaces the wording
    // that keeps the subject as it is.
    string body = format("参考图里的主体%s，%s。镜头从近景缓慢推进，光线柔和，画面干净有质感，节奏自然流畅，%s。",
                         target.empty() ? string("保持原样") : format("替换为“%s”", target),
                         idea.empty() ? clip(hint, 80) : idea, pick(prompt, static_cast<int>(items.size()), {"适合开场吸睛", "适合展示细节", "适合收尾留白"}));
    items.push_back({{"type", key}, {"title", title}, {"prompt", clip(body, 800)}, {"tip", clip(format("适合%s的场景，在豆包里上传参考图后直接粘贴。", title), 160)}});
  }
  // An answer needs at least one recognised type and at least one reference image.
  if (items.empty() || images == 0) return fail(unrecognised("prompts"));
  return Json{{"prompts", items}};
}

// ---------------------------------------------------------------------------
// General ("GENERAL").

Result<Json> creationPrompt(string_view prompt) {
  auto material = jsonAfter(prompt, "创作资料：\n");
  if (!material || !material->is_object()) return fail(unrecognised("creation_prompt"));
  string idea = utf8::trim(str(*material, "创作想法"));
  string out = idea.empty() ? string("一幅构图干净、主体明确的画面") : idea;
  if (auto refs = material->find("参考图用途"); refs != material->end() && refs->is_array() && !refs->empty()) {
    out += "。";
    // Each clause ends in "；" and is followed by "。" further down; tidyMarks later reduces the
    // pair to "。".
    for (const auto& r : *refs)
      if (r.is_string()) out += "按" + r.get<string>() + "的要求保留对应内容；";
  }
  string settings = str(*material, "画面设置");
  // A style the user wrote in the idea wins over the style picked in the settings.
  if (!firstWord(idea, kStyleWords).empty()) {
    string kept;
    // Rebuilds the settings without the parts that start with "画面风格": "比例 9:16，画面风格写实，高清" becomes
    // "比例 9:16，高清".
    for (size_t start = 0; start <= settings.size();) {
      size_t end = settings.find("，", start);
      string part = settings.substr(start, end == string::npos ? string::npos : end - start);
      if (!startsWith(part, "画面风格")) kept += (kept.empty() ? "" : "，") + part;
      if (end == string::npos) break;
      start = end + string_view("，").size();
    }
    settings = kept;
  }
  if (!settings.empty()) out += "。" + settings;
  out += "。主体清晰，光线自然，细节丰富。";
  return Json{{"prompt", clip(out, 8000)}};
}

Result<Json> copywritingScript(string_view prompt) {
  auto input = jsonAfter(prompt, "\n创作资料：\n");
  if (!input || !input->is_object()) return fail(unrecognised("copywriting"));
  long long seconds = static_cast<long long>(num(*input, "seconds", 60));
  // A length outside 15 to 180 is replaced by 60, not moved to the nearer limit.
  if (seconds < 15 || seconds > 180) seconds = 60;
  string topic = clip(str(*input, "topic"), 30);
  if (topic.empty()) topic = clip(str(*input, "industry"), 30);
  if (topic.empty()) topic = "日常好物";
  // One scene for each ten seconds begun, 16 at most: 65 seconds give 7 scenes, 180 give 16.
  long long n = std::min<long long>(16, (seconds + 9) / 10);
  Json scenes = Json::array();
  for (long long i = 0; i < n; ++i) {
    // Spreads the remainder over the first scenes so that the sum is exact: 65 over 7 is 9 with 2
    // left, hence two scenes of 10 and five of 9.
    long long s = seconds / n + (i < seconds % n ? 1 : 0);
    scenes.push_back({{"spoken", format("第 %d 段：关于“%s”，%s", i + 1, topic,
                                        pick(prompt, static_cast<int>(i), {"先说一个常见误区。", "这里有个实用小技巧。", "记得收藏备用。"}))},
                      {"visual", string(pick(prompt, static_cast<int>(i) + 50, {"近景口播，背景简洁", "产品特写，手部演示", "街拍空镜，字幕点题"}))},
                      {"seconds", s}});
  }
  return Json{{"title", clip(format("%s：%d 秒讲清楚", topic, seconds), 160)}, {"scenes", scenes}};
}

// Only the topic is taken from the material, and a missing one is replaced; the failure is kept
// for material that is not an object.
Result<Json> copywritingNote(string_view prompt) {
  auto input = jsonAfter(prompt, "\n创作资料：\n");
  if (!input || !input->is_object()) return fail(unrecognised("copywriting"));
  string topic = clip(str(*input, "topic"), 30);
  if (topic.empty()) topic = "日常分享";
  return Json{{"title", clip(format("关于%s，我想说的几件事", topic), 160)},
              {"note", format("最近一直在琢磨“%s”。\n\n一、先说结论：适合自己的才是最好的。\n\n二、具体做法（待补信息）：根据实际情况补充数据与经历。\n\n三、配图建议：一张场景图，一张细节图。", topic)}};
}

Result<Json> copywritingPolish(string_view prompt) {
  auto material = jsonAfter(prompt, "\n资料：\n");
  if (!material || !material->is_object()) return fail(unrecognised("copywriting_polish"));
  string draft = utf8::trim(str(*material, "draft"));
  if (draft.empty()) return fail(unrecognised("copywriting_polish"));
  // The note is appended before the cut, so a draft that already fills the limit loses the note
  // and not its own words.
  return Json{{"text", string(utf8::prefix(draft + "\n（已按风格模板润色）", 12000))}};
}

// ---------------------------------------------------------------------------
// Video clone ("VIDEO_CLONE").

Result<Json> cloneAnalyze(string_view prompt, size_t images) {
  // Takes the last marker, unlike most builders. The list must not be empty, as the shot count is
  // a divisor below.
  auto shots = jsonAfter(prompt, "\n镜头资料：", true);
  if (!shots || !shots->is_array() || shots->empty()) return fail(unrecognised("analyze"));
  const int n = static_cast<int>(shots->size());
  Json structure = Json::array();
  static constexpr string_view kNames[] = {"开场钩子", "中段铺垫", "结尾引导"};
  int runs = std::min(n, 3);
  int from = 1;
  for (int r = 0; r < runs; ++r) {
    // Equal parts, with the remainder in the last: 8 shots split into 1-2, 3-4 and 5-8. Two shots
    // make only the first two parts.
    int to = r == runs - 1 ? n : from + n / runs - 1;
    structure.push_back({{"name", string(kNames[r])}, {"from_shot", from}, {"to_shot", to}, {"purpose", format("承担%s的作用", kNames[r])}});
    from = to + 1;
  }
  Json notes = Json::array();
  for (const Json& s : *shots) {
    string said = str(s, "lines");
    // The shot id is the seed here, so a shot keeps its phrases whatever else the prompt says.
    notes.push_back({{"shot_id", str(s, "shot_id")},
                     {"scene", said.empty() ? string("推断：空镜过渡") : format("人物说“%s”", clip(said, 40))},
                     {"camera", string(pick(str(s, "shot_id"), 1, {"近景固定", "中景推镜", "特写跟拍"}))},
                     {"text", ""},
                     {"role", string(pick(str(s, "shot_id"), 2, {"抓住注意力", "交代信息", "引导互动"}))}});
  }
  (void)images;
  return Json{{"summary", format("一条共 %d 个镜头的短视频，节奏紧凑，结尾引导互动。", n)},
              {"topic", "生活分享"},
              {"hook", "开头 3 秒用反差画面抓住观众"},
              {"highlights", {"反差开场", "信息密度高", "结尾引导评论"}},
              {"structure", structure},
              {"style", "口语化，短句为主"},
              {"rhythm", "快切，平均每个镜头两到三秒"},
              {"shots", notes}};
}

Result<Json> cloneRewrite(string_view prompt) {
  auto shots = jsonAfter(prompt, "\n原镜头资料：", true);
  if (!shots || !shots->is_array() || shots->empty()) return fail(unrecognised("rewrite"));
  Json out = Json::array();
  int i = 0;
  for (const Json& s : *shots) {
    ++i;
    // A shot without spoken lines is kept as filmed; only the speaking ones get a new scene, new
    // dialogue and a prompt. Each shot is returned with its id, in the order given.
    bool keep = utf8::trim(str(s, "lines")).empty();
    string scene = keep ? string("沿用原片画面") : format("新场景 %d：%s", i, pick(str(s, "shot_id"), 3, {"咖啡店窗边", "清晨的街道", "明亮的工作台"}));
    out.push_back({{"shot_id", str(s, "shot_id")},
                   {"keep", keep},
                   {"scene", scene},
                   {"dialogue", keep ? utf8::trim(str(s, "lines")) : format("第 %d 句新台词：换个角度看这件事。", i)},
                   {"text", ""},
                   {"prompt", keep ? string() : format("%s，人物自然表演，中景缓慢推镜，柔和自然光，清新写实风格", scene)}});
  }
  return Json{{"title", "换个角度，再讲一遍这个故事"},
              {"caption", "同样的节奏，全新的内容，你更喜欢哪一版？评论区告诉我。"},
              {"tags", {"短视频", "翻拍", "创意"}},
              {"shots", out}};
}

}  // namespace

// These names must stay in step with the branches of rawAnswer; one listed only here would pass
// this test and then fail there for each task.
bool knownProjectType(std::string_view t) {
  for (string_view k : {"VIRAL_DRAMA", "HOT_DRAMA", "VIDEO_CLONE", "GENERAL", "IMAGE_TO_VIDEO", "CHAR_REPLACE",
                        "PROD_REPLACE"})
    if (t == k) return true;
  return false;
}

namespace {

// The rank of a pausing or closing mark of Chinese text; 0 for anything else.
int markRank(std::string_view ch) {
  // Only full-width marks have a rank, so ASCII punctuation is never merged. Marks of equal rank
  // do not replace each other.
  if (ch == "、") return 1;
  if (ch == "，") return 2;
  if (ch == "；" || ch == "：") return 3;
  if (ch == "。") return 4;
  if (ch == "！" || ch == "？") return 5;
  return 0;
}

// Two marks that meet where a piece of text (a hook, a summary, a user's
// wording) ends in one and the template adds another become the stronger one:
// "悬念。。" reads "悬念。", "保留；。" reads "保留。".
std::string tidyMarks(std::string_view text) {
  std::string out;
  std::string last;  // the mark that ends `out`, if any
  std::size_t i = 0;
  while (i < text.size()) {
    // decode moves i past one character, which leaves that character between at and i.
    std::size_t at = i;
    (void)utf8::decode(text, i);
    std::string_view ch = text.substr(at, i - at);
    int rank = markRank(ch);
    if (rank && !last.empty()) {
      // Only a strictly stronger mark takes the place of the last one; an equal or weaker one is
      // dropped. "、，。" ends as "。", and "！？" stays "！".
      if (rank > markRank(last)) {
        out.resize(out.size() - last.size());
        out += ch;
        last = std::string(ch);
      }
      continue;
    }
    out += ch;
    // Any other character, a closing quote or line break included, ends the run, so the marks on
    // its two sides are both kept.
    last = rank ? std::string(ch) : std::string();
  }
  return out;
}

// Walks the tree and rewrites string values in place, ids copied from the prompt included. Object
// keys, numbers and booleans stay as they are.
void tidyAnswer(Json& j) {
  if (j.is_string()) {
    j = tidyMarks(j.get<std::string>());
  } else if (j.is_array() || j.is_object()) {
    for (auto& v : j) tidyAnswer(v);
  }
}

// Declared ahead because demoAnswer calls it before its definition. The unnamed namespaces of one
// source file are the same namespace, so the definition further down is this function.
Result<Json> rawAnswer(std::string_view projectType, std::string_view task, std::string_view prompt, std::size_t images);

}  // namespace

Result<Json> demoAnswer(std::string_view projectType, std::string_view task, std::string_view prompt,
                        std::size_t images) {
  // Tidying happens here, once for all builders, so their templates may end in a mark without
  // checking the text they insert. A failure is passed on unchanged.
  auto answer = rawAnswer(projectType, task, prompt, images);
  if (answer) tidyAnswer(*answer);
  return answer;
}

namespace {

// Type, task and opening words must all match. The opening also separates prompts that share a
// task name, such as the two kinds of "storyboard" and of "copywriting", so a change to a prompt's
// first sentence has to be made here too.
Result<Json> rawAnswer(std::string_view projectType, std::string_view task, std::string_view prompt, std::size_t images) {
  if (projectType == "VIRAL_DRAMA") {
    if (task == "plot" && startsWith(prompt, "分析第 ")) return dramaPlot(prompt);
    if (task == "outline" && startsWith(prompt, "生成新的故事梗概和可拍摄的完整剧本")) return dramaOutline(prompt);
    if ((task == "storyboard" || task == "rewrite") && startsWith(prompt, "生成恰好 "))
      return dramaSegments(prompt, task == "rewrite");
    if (task == "risk" && startsWith(prompt, "检查分镜的内容风险")) return dramaRisk(prompt);
    if (task == "portraits" && startsWith(prompt, "根据按顺序提供的候选画面和剧情资料识别人物参考")) return dramaPortraits(prompt, images);
  } else if (projectType == "HOT_DRAMA") {
    if (task == "series" && startsWith(prompt, "你是抖音竖屏 AI 漫剧（漫画画风的短剧）的编剧。")) return hotSeries(prompt);
    if (task == "storyboard" && startsWith(prompt, "你是竖屏 AI 漫剧的分镜师。把下面这一集剧本拆成分镜")) return hotStoryboard(prompt);
    if (task == "storyboard" && startsWith(prompt, "你是竖屏 AI 漫剧的分镜师。下面这一集已经拆好了镜头")) return hotMerge(prompt);
    if (task == "episode" && startsWith(prompt, "你是抖音竖屏 AI 漫剧的编剧。根据系列设定")) return hotEpisode(prompt);
  } else if (projectType == "IMAGE_TO_VIDEO" || projectType == "CHAR_REPLACE" || projectType == "PROD_REPLACE") {
    if (task == "prompts" && startsWith(prompt, "你是短视频爆款提示词专家。")) return studioPrompts(prompt, images);
  } else if (projectType == "GENERAL") {
    if (task == "creation_prompt" && startsWith(prompt, "你是中文创作提示词编辑。")) return creationPrompt(prompt);
    if (task == "copywriting" && startsWith(prompt, "为创作者写一份可以直接拍摄的中文视频文案。")) return copywritingScript(prompt);
    if (task == "copywriting" && startsWith(prompt, "为创作者写一篇可直接发布的中文图文笔记。")) return copywritingNote(prompt);
    if (task == "copywriting_polish" && startsWith(prompt, "按提供的风格模板润色拍摄稿")) return copywritingPolish(prompt);
  } else if (projectType == "VIDEO_CLONE") {
    if (task == "analyze" && startsWith(prompt, "你是短视频爆款拆解专家")) return cloneAnalyze(prompt, images);
    if (task == "rewrite" && startsWith(prompt, "你是短视频编剧")) return cloneRewrite(prompt);
  }
  // Reached for an unknown type, for an unknown task and for an opening that does not match; the
  // reason names only the type and the task.
  return fail(unrecognised(format("%s/%s", projectType, task)));
}

}  // namespace

}  // namespace tavio::demo
