/*
 * Builds the requests sent to the text model and turns its JSON answers into store records. Each
 * prompt ends with a JSON template whose keys the matching parser looks up, so the two must change
 * together. The parsers decode into raw records first, then fill fresh ones with trimmed and
 * shortened fields, and finally refuse answers that lack essentials. Their limits are looser than
 * what the prompts ask for, so a slightly disobedient answer is still accepted.
 */
#include <string>

#include "core/format.h"
#include "core/json.h"
#include "core/utf8.h"
#include "hotdramaai/hotdramaai.h"
#include "hotdramaai/text.h"

namespace tavio::hotdramaai {

using store::HotDramaEpisode;
using store::HotDramaSeries;
using store::HotDramaShot;
using store::HotDramaTopic;

// Text of only white space becomes empty, which the parsers' empty checks rely on. The cut may
// leave a space at the end: "  ab cd" with n = 3 gives "ab ".
std::string clip(std::string_view text, std::size_t n) {
  std::string_view t = utf8::trimSpace(text);
  return std::string(utf8::prefix(t, n));
}

std::string bible(const HotDramaSeries& s) {
  std::string out;
  out += format("剧名：《%s》，题材：%s，画风：%s\n", s.title, s.genre, s.style);
  out += format("卖点：%s\n", s.logline);
  out += format("世界观：%s\n", s.world);
  out += "人物：\n";
  for (const auto& c : s.characters) out += format("- %s：%s；外形：%s；性格：%s\n", c.name, c.role, c.look, c.personality);
  out += "分集大纲：\n";
  int i = 0;
  // Episode numbers come from the position in the outline, counted from 1; the outline entry
  // itself supplies none.
  for (const auto& o : s.outline) out += format("第 %d 集《%s》：%s（结尾悬念：%s）\n", ++i, o.title, o.summary, o.hook);
  return out;
}

std::string ShotPrompt(const HotDramaShot& shot) {
  std::string_view p = utf8::trimSpace(shot.prompt);
  if (!p.empty()) return std::string(p);
  // If one half is empty, the joining "。" would stand alone at the start or end, hence the
  // trimming afterwards.
  std::string joined =
      std::string(utf8::trimSpace(shot.image_prompt)) + "。" + std::string(utf8::trimSpace(shot.video_prompt));
  return std::string(utf8::trimSpace(text::trimFullStops(joined)));
}

std::string segmentRequirement() {
  // The limit in the wording comes from the shared constant, so it follows any change to it. The
  // text asks for shot numbers from 1, which is how RawSegment holds them.
  const int m = SegmentMaxSeconds;
  return format(
      "把相邻的镜头合并成片段：豆包一次最多生成 %d 秒视频，并且能在一个视频里切换镜头；每个片段里镜头的时长加起来不超过 %d "
      "秒，尽量接近 %d 秒，片段数越少越好；镜头按顺序分配，每个镜头只属于一个片段，镜头编号从 1 开始。片段的 prompt "
      "是交给豆包一次生成这几个镜头的完整提示词：先写一次画风、场景、光线和出场人物的完整外形（发型、服装、标志性特征），再按时间顺序"
      "每个镜头写一条，格式如「镜头1（0-5秒）：景别、画面、人物动作和镜头运动」，写清镜头之间怎么衔接（直接切、推近、转身带过），"
      "人物外形前后一致，动作简单；最后以「竖屏 9:16，共 N 秒，多镜头切换，不要字幕和水印」结尾。",
      m, m, m);
}

// ---- series ----

std::string Prompt(std::string_view request, const HotDramaTopic& topic) {
  std::string out =
      "你是抖音竖屏 AI 漫剧（漫画画风的短剧）的编剧。根据下面的热点选题，写一部原创漫剧系列的设定和第 1 集剧本。\n\n";
  out += format("热点：%s\n", topic.word);
  // Leaves out the whole line for an empty value, so the model sees no label without content.
  auto line = [&](std::string_view label, std::string_view value) {
    if (!value.empty()) out += std::string(label) + std::string(value) + "\n";
  };
  line("选题剧名：", topic.title);
  line("题材：", topic.genre);
  line("卖点：", topic.logline);
  line("开场钩子：", topic.hook);
  std::string directions;
  // The separator goes before every item but the first: "A" and "B" give "A；B", and no episodes
  // give an empty string that line() drops.
  for (std::size_t i = 0; i < topic.episodes.size(); ++i) directions += (i ? "；" : "") + topic.episodes[i];
  line("分集方向：", directions);
  line("用户的额外要求：", utf8::trimSpace(request));
  out +=
      "\n要求：\n"
      "1. 完全原创的虚构故事：不出现真实人物的姓名、真实机构或品牌，不写真实事件的细节，只借用热点的题材和情绪。\n"
      "2. 内容积极合规：不写色情、血腥和犯罪细节，不涉及时政。\n"
      "3. 系列共 6 到 10 集，每集 60 到 120 秒；每集开头 3 秒有钩子，结尾留悬念。\n"
      "4. 3 到 6 个人物，外形写具体（年龄、发型、服装、标志性特征），画面要按外形生成，必须前后一致。\n"
      "5. 第 1 集按场次写：场景标题一行，然后是画面动作和台词（格式：角色名：台词），600 到 1200 字。\n"
      "\n只返回 JSON 对象：\n";
  // The values describe the wanted content, while "series" and "episode" are the keys Parse looks
  // up.
  Json tmpl = {
      {"series",
       {{"title", "剧名，4 到 12 字"},
        {"genre", "题材，6 字以内"},
        {"logline", "一句话卖点，40 字以内"},
        {"world", "世界观和故事背景，150 字以内"},
        {"style", "画风，例如日系厚涂漫画风、国风水墨漫画、美式卡通，30 字以内"},
        {"characters",
         Json::array({{{"name", "角色名"},
                       {"role", "身份和在故事里的作用"},
                       {"look", "外形：年龄、发型、服装、标志性特征"},
                       {"personality", "性格"}}})},
        {"outline", Json::array({{{"title", "本集标题"}, {"summary", "本集剧情，80 字以内"}, {"hook", "结尾悬念，30 字以内"}}})}}},
      {"episode", {{"title", "第 1 集标题"}, {"script", "第 1 集完整剧本"}}}};
  out += json::encode(tmpl);
  return out;
}

Result<SeriesAnswer> Parse(std::string_view answer) {
  constexpr std::string_view unreadable = "模型返回的剧本无法识别，请重试";
  store::HotDramaSeries raw;
  store::HotDramaEpisode rawEp;
  {
    auto j = json::parse(answer);
    if (!j) return fail(std::string(unreadable));
    auto f = text::objectFields(*j);
    if (!f) return fail(std::string(unreadable));
    // Without fields, or with either key absent, the raw record stays empty and the checks at the
    // end report what is missing.
    if (*f) {
      if (const Json* v = (*f)->find("series"); v && !decode(*v, raw)) return fail(std::string(unreadable));
      if (const Json* v = (*f)->find("episode"); v && !decode(*v, rawEp)) return fail(std::string(unreadable));
    }
  }
  SeriesAnswer out;
  auto& s = out.series;
  s.title = clip(raw.title, 30);
  s.genre = clip(raw.genre, 12);
  s.logline = clip(raw.logline, 120);
  s.world = clip(raw.world, 600);
  s.style = clip(raw.style, 60);
  for (const auto& c : raw.characters) {
    store::HotDramaCharacter k{clip(c.name, 20), clip(c.role, 80), clip(c.look, 200), clip(c.personality, 80)};
    // Tested before the limit, so nameless characters do not use up the eight places.
    if (k.name.empty()) continue;
    if (s.characters.size() >= 8) break;
    s.characters.push_back(std::move(k));
  }
  for (const auto& o : raw.outline) {
    store::HotDramaOutline k{clip(o.title, 30), clip(o.summary, 200), clip(o.hook, 80)};
    // A hook alone does not keep an entry. The list closes up over dropped entries, and bible and
    // EpisodePrompt take the position as the episode number.
    if (k.title.empty() && k.summary.empty()) continue;
    if (s.outline.size() >= 12) break;
    s.outline.push_back(std::move(k));
  }
  out.episode.number = 1;
  out.episode.title = clip(rawEp.title, 30);
  out.episode.script = clip(rawEp.script, 6000);
  if (s.title.empty() || s.logline.empty()) return fail("模型没有返回剧名和卖点，请重试");
  if (s.characters.empty()) return fail("模型没有返回人物设定，请重试");
  if (s.outline.size() < 2) return fail("模型没有返回分集大纲，请重试");
  // Counted in characters after shortening; the prompt asks for 600 to 1200, and 100 to 6000 are
  // accepted.
  if (utf8::count(out.episode.script) < 100) return fail("模型返回的第 1 集剧本太短，请重试");
  // front() is valid here because the outline was just found to have at least two entries.
  if (out.episode.title.empty()) out.episode.title = s.outline.front().title;
  return out;
}

// ---- storyboard ----

std::string StoryboardPrompt(const HotDramaSeries& series, int wanted, const HotDramaEpisode& episode) {
  std::string out = "你是竖屏 AI 漫剧的分镜师。把下面这一集剧本拆成分镜，每个镜头直接交给豆包生成一段 9:16 竖屏视频。\n\n";
  out += bible(series);
  out += "\n";
  out += format("第 %d 集《%s》剧本：\n", episode.number, episode.title);
  out += episode.script;
  out += "\n\n要求：\n";
  // Zero leaves the number to the model, with 5 to 12 as guidance; ParseStoryboard then keeps up
  // to 24.
  std::string count = wanted > 0 ? format("严格拆成 %d 个镜头，不多不少", wanted) : std::string("按剧本需要拆成 5 到 12 个镜头");
  out += "1. " + count + "，每个镜头 3 到 8 秒；第 1 个镜头就是开场钩子，最后一个镜头落在悬念上。\n";
  out +=
      "2. prompt 是一条完整的豆包视频提示词：写清画风、景别（特写、近景、中景、全景）、每次都写全人物外形（发型、服装、标志性特征，"
      "让所有镜头对得上）、表情、场景、光线，以及这几秒里人物和镜头怎么动（缓慢推近、转身、抬头这类简单动作），结尾写「竖屏 "
      "9:16，约 N 秒，不要字幕和水印」；除了剧中人物，不出现真实人物的名字。\n";
  out += "3. line 是这个镜头的台词或旁白，没有就留空，用于字幕。\n";
  out += "4. scene 用一句话说清画面里看到什么。\n";
  out += "5. " + segmentRequirement() + "\n";
  // The sample numbers show the expected types: seconds as an integer and shots as a list of shot
  // numbers.
  Json tmpl = {{"shots", Json::array({{{"duration_seconds", 5}, {"scene", ""}, {"line", ""}, {"prompt", ""}}})},
               {"segments", Json::array({{{"shots", Json::array({1, 2, 3})}, {"prompt", ""}}})}};
  out += "\n只返回 JSON 对象：" + json::encode(tmpl);
  return out;
}

Result<Storyboard> ParseStoryboard(std::string_view answer, const NewID& newID, int wanted) {
  constexpr std::string_view unreadable = "模型返回的分镜无法识别，请重试";
  std::vector<HotDramaShot> raw;
  std::vector<RawSegment> rawSegments;
  {
    auto j = json::parse(answer);
    if (!j) return fail(std::string(unreadable));
    auto f = text::objectFields(*j);
    if (!f) return fail(std::string(unreadable));
    if (*f) {
      if (!store::decodeRecords((*f)->find("shots"), raw, "shots")) return fail(std::string(unreadable));
      if (!text::decodeRawSegments((*f)->find("segments"), rawSegments)) return fail(std::string(unreadable));
    }
  }
  const std::size_t limit = wanted > 0 ? static_cast<std::size_t>(wanted) : 24;
  Storyboard out;
  // Remembers that a shot was left out. The model's segments refer to shots by their position in
  // its answer, so after a drop those numbers no longer fit the kept list.
  bool dropped = false;
  for (const auto& s : raw) {
    std::string prompt = clip(ShotPrompt(s), 1200);
    // With wanted 6 and 8 usable shots, the first six stay and the other two set dropped.
    if (prompt.empty() || out.shots.size() >= limit) {
      dropped = true;
      continue;
    }
    HotDramaShot k;
    // Identifiers are always new; one supplied by the model is not used.
    k.id = newID();
    // Seconds are forced into 2 to 12: 1 becomes 2, and 20 becomes 12.
    k.duration_seconds = s.duration_seconds < 2 ? 2 : (s.duration_seconds > 12 ? 12 : s.duration_seconds);
    k.scene = clip(s.scene, 120);
    // Has to run before prompt is moved into k.prompt below.
    if (k.scene.empty()) k.scene = clip(prompt, 40);
    k.line = clip(s.line, 120);
    k.prompt = std::move(prompt);
    out.shots.push_back(std::move(k));
  }
  // Too few shots is an error, while too many were already cut: 5 of 6 wanted fails. The empty
  // check that follows therefore matters only when no number was asked for.
  if (wanted > 0 && out.shots.size() < static_cast<std::size_t>(wanted))
    return fail(format("模型只拆出 %d 个镜头，少于要求的 %d 个，请重试", out.shots.size(), wanted));
  if (out.shots.empty()) return fail("模型没有返回镜头，请重试");
  // Both ways work on out.shots, whose new ids the segments have to carry. If the second of three
  // shots was dropped, a segment naming shot 3 would point past the end, so the grouping is made
  // afresh.
  out.segments = dropped ? GroupShots(out.shots, newID) : buildSegments(rawSegments, out.shots, newID);
  return out;
}

// ---- next episode ----

std::string EpisodePrompt(const HotDramaSeries& series, const std::vector<HotDramaEpisode>& episodes,
                          std::string_view request) {
  const int n = static_cast<int>(episodes.size());
  std::string out = format("你是抖音竖屏 AI 漫剧的编剧。根据系列设定，写第 %d 集剧本。\n\n", n + 1);
  out += bible(series);
  out += "\n";
  // With n episodes written, the zero-based entry n describes the next one: after two episodes,
  // outline[2] is episode 3. Once the outline is used up, the model is told to continue freely.
  if (static_cast<std::size_t>(n) < series.outline.size()) {
    const auto& o = series.outline[n];
    out += format("本集大纲：《%s》%s（结尾悬念：%s）\n", o.title, o.summary, o.hook);
  } else {
    out += "大纲已写完，请顺着前面的剧情自然续写一集，保持人物和设定一致。\n";
  }
  if (!episodes.empty() && !episodes.back().script.empty()) {
    const auto& last = episodes.back();
    out += format("\n上一集（第 %d 集《%s》）结尾：\n", last.number, last.title);
    // Only the end of the script is sent, which is where the suspense to be picked up stands and
    // keeps the prompt short.
    out += text::lastChars(last.script, 1500);
    out += "\n";
  }
  if (std::string_view r = utf8::trimSpace(request); !r.empty()) out += format("\n用户的额外要求：%s\n", r);
  out +=
      "\n要求：开头 3 秒接住上一集的悬念，结尾留新的悬念；按场次写，场景标题一行，然后是画面动作和台词（格式：角色名：台词），600 "
      "到 1200 字；完全虚构，内容合规。\n\n只返回 JSON 对象：";
  // Title and script stand at the top level here, not under "episode" as in the first answer,
  // because ParseEpisode decodes the root directly.
  out += json::encode(Json{{"title", "本集标题"}, {"script", "完整剧本"}});
  return out;
}

Result<HotDramaEpisode> ParseEpisode(std::string_view answer, int number) {
  constexpr std::string_view unreadable = "模型返回的剧本无法识别，请重试";
  HotDramaEpisode raw;
  {
    auto j = json::parse(answer);
    if (!j || !decode(*j, raw)) return fail(std::string(unreadable));
  }
  // Only title and script are taken over from the answer. The number comes from the caller, who
  // should pass the one EpisodePrompt asked for, the count of existing episodes plus one.
  HotDramaEpisode out;
  out.number = number;
  out.title = clip(raw.title, 30);
  out.script = clip(raw.script, 6000);
  if (utf8::count(out.script) < 100) return fail("模型返回的剧本太短，请重试");
  // An untitled episode is named by its number, for example "第 3 集".
  if (out.title.empty()) out.title = format("第 %d 集", number);
  return out;
}

}  // namespace tavio::hotdramaai
