/*
 * Builds a Catalog in two layers: built-in values first, then the sections of an optional JSON
 * settings file laid over them. loadCatalog returns the defaults at once when no file is named;
 * otherwise it takes capabilities, client_config, releases and hot_topics in turn, and an absent
 * section leaves its default standing. The four capability entries merge field by field, while
 * lists and the client config are replaced whole. The first bad value ends the load with an error,
 * so a partly overlaid Catalog never reaches the caller.
 */
#include "catalog.h"

#include "core/files.h"
#include "core/format.h"

namespace tavio::demo {

namespace {

// A settings file's config replaces this object entirely, so it has to bring its own modules,
// fields and nodes.
Json defaultConfig() {
  Json modules = Json::object();
  for (const char* k : {"HOT_DRAMA", "VIRAL_DRAMA", "IMAGE_TO_VIDEO", "LONG_VIDEO", "VIDEO_CLONE", "CHAR_REPLACE",
                        "PROD_REPLACE", "BATCH_PUBLISH", "ACCOUNTS", "MINE"})
    modules[k] = true;
  return {{"modules", modules}, {"fields", Json::object()}, {"nodes", Json::object()}};
}

Json release(int id, int code, const char* version, const char* title, const char* changelog, const char* at) {
  return {{"title", title},       {"id", id},          {"version_code", code},    {"version_name", version},
          {"download_url", ""},   {"sha256", ""},      {"force_update", false},   {"changelog", changelog},
          {"published_at", at}};
}

Json defaultNotices() {
  // Entries run newest first, with id and version code falling together.
  return Json::array({
      release(3, 549, "0.5.49", "TavioAI漫剧 0.5.49 更新说明",
              "- 热点漫剧支持按集续写\n- 视频复刻拆解更准确\n- 修复若干已知问题", "2025-06-18T02:00:00Z"),
      release(2, 548, "0.5.48", "TavioAI漫剧 0.5.48 更新说明", "- 新增创作工坊生图\n- 优化批量发布流程",
              "2025-05-30T02:00:00Z"),
      release(1, 547, "0.5.47", "TavioAI漫剧 0.5.47 更新说明", "- 首个演示版本", "2025-05-12T02:00:00Z"),
  });
}

Json defaultHotTopics() {
  struct Seed {
    const char* word;
    const char* genre;
    const char* title;
  };
  static constexpr Seed kSeeds[] = {
      {"城市夜跑新风潮", "都市励志", "夜跑少女"},       {"老街美食寻味记", "美食温情", "老街的味道"},
      {"毕业季的告别", "青春校园", "再见，夏天"},       {"宠物救助站日常", "温情治愈", "毛孩子的家"},
      {"非遗手艺传承人", "国风传承", "匠心"},           {"返乡青年开民宿", "乡村创业", "山里的灯"},
      {"深夜加班的外卖员", "现实温情", "凌晨四点"},     {"古镇灯会", "古风奇缘", "灯下重逢"},
      {"高铁上的陌生人", "悬疑反转", "第七车厢"},       {"社区篮球赛", "热血运动", "最后一投"},
      {"海边日出摄影", "浪漫治愈", "追光者"},           {"家族老宅的秘密", "家庭悬疑", "老宅来信"},
  };
  Json items = Json::array();
  int i = 0;
  for (const Seed& s : kSeeds) {
    // Incremented before use, so positions start at 1 and the first three topics get label 1.
    ++i;
    // The number is zero-padded to 17 digits after "73", so the first id is 73, thirteen zeros,
    // then 4101: 19 digits, more than a double holds exactly, hence text. The cover path below
    // reuses it.
    std::string id = format("73%017d", 4100 + i);
    // hot_value falls by a fixed step, from 9387655 at position 1 to 4851860 at position 12, so it
    // stays positive and agrees with the list order. A much longer seed list would take it below
    // zero.
    items.push_back({{"id", id},
                     {"word", s.word},
                     {"hot_value", 9800000 - i * 412345},
                     {"position", i},
                     {"label", i <= 3 ? 1 : 0},
                     {"idea",
                      {{"fit", true},
                       {"reason", format("“%s”话题讨论度高，情绪点明确，适合改编成竖屏漫剧", s.word)},
                       {"genre", s.genre},
                       {"title", s.title},
                       {"logline", format("一个普通人因“%s”卷入意想不到的故事", s.word)},
                       {"hook", "开场三秒抛出反常细节"},
                       {"episodes", {"第一集：意外开端", "第二集：冲突升级", "第三集：真相反转"}},
                       {"tags", {s.genre, "热点改编", "竖屏漫剧"}}}},
                     {"cover_url", format("/api/v1/hot-topics/%s/cover?v=1", id)}});
  }
  return items;
}

// Changes the catalog in place as it goes, so a failure can leave earlier entries already
// overwritten; the caller must then drop the catalog, as loadCatalog does. Keys not looked up here
// are ignored without an error.
Status applyCapabilities(Catalog& c, const Json& caps) {
  if (!caps.is_object()) return fail("capabilities 必须是对象");
  for (const char* id : {"text", "vision", "video", "video_edit"}) {
    auto it = caps.find(id);
    if (it == caps.end()) continue;
    if (!it->is_object()) return fail(format("capabilities.%s 必须是对象", id));
    // A reference, so each field is overlaid by itself: {"enabled": false} switches the entry off
    // and keeps its message.
    Capability& cap = c.capabilities[id];
    if (auto e = it->find("enabled"); e != it->end()) {
      if (!e->is_boolean()) return fail(format("capabilities.%s.enabled 必须是布尔值", id));
      cap.enabled = e->get<bool>();
    }
    if (auto m = it->find("message"); m != it->end()) {
      if (!m->is_string()) return fail(format("capabilities.%s.message 必须是文本", id));
      cap.message = m->get<std::string>();
    }
  }
  if (auto n = caps.find("notice"); n != caps.end()) {
    if (!n->is_string()) return fail("capabilities.notice 必须是文本");
    c.notice = n->get<std::string>();
  }
  if (auto p = caps.find("video_profiles"); p != caps.end()) {
    if (!p->is_array()) return fail("capabilities.video_profiles 必须是列表");
    // value() yields null for a missing key, so absent and wrongly typed fields fail the same
    // test. The object check comes first because value() throws on other types.
    for (const Json& v : *p)
      if (!v.is_object() || !v.value("id", Json()).is_string() || !v.value("available", Json()).is_boolean())
        return fail("capabilities.video_profiles 的每一项需要 id 与 available");
    c.videoProfiles = *p;
  }
  return {};
}

}  // namespace

Result<Catalog> loadCatalog(const Config& cfg) {
  Catalog c;
  // Creates all four entries up front, so they exist even if the settings mention none of them.
  for (const char* id : {"text", "vision", "video", "video_edit"}) c.capabilities[id] = {};
  c.notice = "演示服务已就绪：AI 结果由本机演示服务生成";
  c.videoProfiles = Json::array({{{"id", "demo-video"}, {"label", "演示视频模型"}, {"available", true}}});
  c.config = defaultConfig();
  c.notices = defaultNotices();
  c.hotTopics = defaultHotTopics();
  c.hotTopicsFetchedAt = "2025-06-20T08:00:00Z";
  if (cfg.settingsFile.empty()) return c;

  auto text = files::readFile(cfg.settingsFile, 8 << 20);
  if (!text) return fail(errorf("无法读取演示服务设置 %s：%w", cfg.settingsFile, text.error()));
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return fail(format("演示服务设置 %s 不是 JSON 对象", cfg.settingsFile));
  if (auto caps = doc->find("capabilities"); caps != doc->end()) TRY_STATUS(applyCapabilities(c, *caps));
  if (auto cc = doc->find("client_config"); cc != doc->end()) {
    auto rev = cc->find("revision");
    auto conf = cc->find("config");
    // Revision and config are accepted only as a pair, so a new config cannot arrive under the
    // default revision. An integer such as 3 passes; 3.0 and "3" are refused.
    if (!cc->is_object() || rev == cc->end() || !rev->is_number_integer() || rev->get<std::int64_t>() < 0 ||
        conf == cc->end() || !conf->is_object())
      return fail("client_config 需要非负整数 revision 与对象 config");
    c.configRevision = rev->get<std::int64_t>();
    c.config = *conf;
  }
  if (auto rel = doc->find("releases"); rel != doc->end()) {
    if (!rel->is_object()) return fail("releases 必须是对象");
    // latest and notices are independent: giving one leaves the other as it was.
    if (auto l = rel->find("latest"); l != rel->end()) {
      if (!l->is_object()) return fail("releases.latest 必须是对象");
      c.latestRelease = *l;
    }
    if (auto n = rel->find("notices"); n != rel->end()) {
      if (!n->is_array()) return fail("releases.notices 必须是列表");
      c.notices = *n;
    }
  }
  if (auto ht = doc->find("hot_topics"); ht != doc->end()) {
    if (!ht->is_array()) return fail("hot_topics 必须是列表");
    // An empty list is accepted too, and leaves no topics rather than the built-in ones.
    c.hotTopics = *ht;
  }
  return c;
}

}  // namespace tavio::demo
