// Calls a hostile local client could make to the bound methods: each gets the
// program's own refusal, in its own words, and leaves every row as it was.
#include <cctype>
#include <regex>
#include <set>

#include "app/drama/drama_service.h"
#include "app/methods.h"
#include "fixture.h"
#include "store/drama_repo.h"

using namespace tavio;
using namespace tavio::test;

namespace {

class CraftedCalls : public MethodsFixture {
 protected:
  // Every row of every table, as text: what a refused call must leave alone.
  std::string everyRow() {
    std::vector<std::string> tables;
    EXPECT_TRUE(db->query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", {},
                          [&](const store::Row& r) -> Status {
                            tables.push_back(r.text(0));
                            return {};
                          }));
    std::string out;
    for (const auto& t : tables) {
      out += "[" + t + "]\n";
      EXPECT_TRUE(db->query("SELECT * FROM \"" + t + "\"", {}, [&](const store::Row& r) -> Status {
        for (int i = 0; i < r.columns(); ++i) out += r.text(i) + "\x1f";
        out += "\n";
        return {};
      }));
    }
    return out;
  }
};

TEST_F(CraftedCalls, EachIsRefusedInTheProgramsWordsAndNothingIsStored) {
  useMedia();
  const std::string p = newProject("long-video");
  const std::string sb = ok("CreateStoryboard", args(Json{{"project_id", p}, {"duration_seconds", 5}})).value("id", "");
  const std::string ch = ok("CreateCharacter", args(Json{{"project_id", p}, {"name", "林夏"}})).value("id", "");
  const std::string hot = ok("CreateHotDrama", args("", "我的题材")).value("id", "");
  ok("SaveHotDrama", args(hot, Json{{"episodes", {{{"number", 1}, {"title", "第 1 集"}, {"script", "剧本"}}}}}));
  const std::string series = newProject("viral-drama");
  ASSERT_TRUE(store::NewDramaRepo(db)->CreateSeries(series, dir.string()));
  const std::string ended = ok("BeginDramaSeriesStep", args(series, "portraits")).get<std::string>();
  ok("EndDramaSeriesStep", args(ended));

  auto storyboard = [&](Json fields) {
    fields["id"] = sb;
    fields["project_id"] = p;
    return args(fields);
  };
  auto changed = [&](Json episode) { return args(hot, Json{{"changed_episodes", Json::array({episode})}}); };
  struct Row {
    std::string method;
    Json args;
    std::string refusal;
  };
  const std::string range = "集数应在 1 到 30 之间";
  const std::vector<Row> rows = {
      // Settings that are no JSON are told in the program's words, not the reader's.
      {"SaveProjectSettings", args(p, "{bad"), "项目设置无效: 内容格式不正确，无法读取"},
      {"UpdateWorkflowSettings", args(p, "not json"), "项目设置无效: 内容格式不正确，无法读取"},
      // A media path is checked when it is written as when it is read.
      {"UpdateStoryboard", storyboard({{"video_path", "projects\\" + p + "\\assets\\a.mp4"}}),
       "分镜视频路径无效：媒体路径不能包含反斜杠"},
      {"UpdateStoryboard", storyboard({{"first_frame_image", "/etc/passwd"}}), "首帧图片路径无效：媒体路径必须是非空相对路径"},
      {"UpdateStoryboard", storyboard({{"end_frame_image", "C:/work/a.png"}}), "尾帧图片路径无效：媒体路径必须是非空相对路径"},
      {"UpdateStoryboard", storyboard({{"AUDIO_PATH", "projects/../../a.wav"}}), "配音路径无效：媒体路径越界"},
      {"CreateStoryboard", args(Json{{"project_id", p}, {"duration_seconds", 5}, {"video_path", "a\\b.mp4"}}), "分镜视频路径无效：媒体路径不能包含反斜杠"},
      {"UpdateProject", args(Json{{"id", p}, {"cover_image", "../cover.png"}}), "封面图片路径无效：媒体路径越界"},
      {"UpdateProject", args(Json{{"id", p}, {"output_path", "exports\\final.mp4"}}), "成片路径无效：媒体路径不能包含反斜杠"},
      {"UpdateCharacter", args(Json{{"id", ch}, {"project_id", p}, {"avatar_image", "/home/a.png"}}),
       "人物图片路径无效：媒体路径必须是非空相对路径"},
      {"CreateCharacter", args(Json{{"project_id", p}, {"name", "乙"}, {"voice_sample_path", std::string("a\0b.wav", 7)}}),
       "声音样本路径无效：媒体路径不能包含 NUL 字符"},
      // Episode numbers outside the series' limit, and an episode without one.
      {"SaveHotDrama", changed({{"number", -5}, {"title", "负数"}}), range},
      {"SaveHotDrama", changed({{"number", 0}, {"title", "零"}}), range},
      {"SaveHotDrama", changed({{"number", 31}, {"title", "超出"}}), "一个系列最多 30 集"},
      {"SaveHotDrama", changed({{"number", 2147483647}, {"title", "极大"}}), "一个系列最多 30 集"},
      {"SaveHotDrama", changed({{"title", "没有集数"}}), "剧集修改缺少集数，请刷新后重试"},
      {"SaveHotDrama", changed({{"number", nullptr}, {"title", "空集数"}}), "剧集修改缺少集数，请刷新后重试"},
      {"SaveHotDrama", args(hot, Json{{"changed_episodes", Json::array({nullptr})}}), "剧集修改缺少集数，请刷新后重试"},
      // A hold of a step the program does not know.
      {"RenewDramaSeriesStep", args("step_unknown"), "这一步已不在进行，请重新开始"},
      {"RenewDramaSeriesStep", args(ended), "这一步已不在进行，请重新开始"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.method + " " + json::encode(r.args));
    const std::string before = everyRow();
    auto out = app.call(r.method, json::encode(r.args));
    EXPECT_FALSE(out.ok) << "answered " << out.result;
    EXPECT_EQ(out.error, r.refusal);
    EXPECT_TRUE(everyRow() == before) << "a refused call changed a row";
  }

  // What the page itself sends still goes through: a path in another
  // spelling is stored in its one spelling, an empty one clears, and the
  // series' last episode is taken.
  ok("UpdateStoryboard", storyboard({{"video_path", "projects/" + p + "/./assets//a.mp4"}, {"first_frame_image", ""}}));
  Json stored = ok("GetProjectWorkspace", args(p))["storyboards"][0];
  EXPECT_EQ(stored["video_path"], "projects/" + p + "/assets/a.mp4");
  EXPECT_EQ(stored["first_frame_image"], "");
  Json doc = ok("SaveHotDrama", changed({{"number", 30}, {"title", "第 30 集"}}));
  ASSERT_EQ(doc["episodes"].size(), 2u) << doc;
  EXPECT_EQ(doc["episodes"][1]["number"], 30);
}

// The ASCII words a refusal may hold: names the program's own sentences use
// (the cloud's "API", an "ID", a web address's "HTTPS", a "JSON" list, the
// product's name).
const std::set<std::string> kOwnWords = {"API", "ID", "HTTPS", "JSON", "TavioAI"};

// The first ASCII word of a refusal that is none of the program's own, after
// the service's code that opens it (kept for the page to tell it by name) and
// without the caller's own texts that it names; or a control character.
std::string foreignWord(std::string text, const Json& call = Json::array()) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20) return "control character";
  static const std::regex code("^[A-Z][A-Z0-9_]*_[A-Z0-9_]*: ");
  text = std::regex_replace(text, code, "");
  auto erase = [&](const std::string& own) {
    if (own.empty()) return;
    for (auto at = text.find(own); at != std::string::npos; at = text.find(own)) text.erase(at, own.size());
  };
  for (const auto& a : call) {
    if (!a.is_string()) continue;
    std::string own = a.get<std::string>();
    erase(own);
    for (auto at = own.find('\0'); at != std::string::npos; at = own.find('\0')) own.replace(at, 1, "\uFFFD");
    erase(own);  // as a message shows it
  }
  std::string word;
  auto done = [&]() -> bool {
    const bool foreign = word.size() >= 2 && !kOwnWords.contains(word);
    if (!foreign) word.clear();
    return foreign;
  };
  for (char c : text) {
    if (std::isalpha(static_cast<unsigned char>(c))) {
      word += c;
    } else if (done()) {
      return word;
    }
  }
  return done() ? word : std::string();
}

// Every bound method that takes arguments, called with each argument in turn
// replaced by a malformed value (a text that is no JSON, a backslash path, a
// NUL, a wrong type, a record with wrong-typed fields), the others a project
// of the method's kind or a category: no refusal holds a reader's or a
// library's text.
TEST_F(CraftedCalls, NoRefusalOfAMalformedArgumentHoldsLibraryText) {
  EXPECT_EQ(foreignWord("AUTH_REQUIRED: 请先登录"), "");
  EXPECT_EQ(foreignWord("项目设置无效: invalid JSON: [json.exception.parse_error.101]"), "invalid");
  EXPECT_EQ(foreignWord("源文件无法访问（/home/u/a.mp4）：找不到所指的文件或文件夹", args("/home/u/a.mp4")), "");
  EXPECT_EQ(foreignWord("源文件无法访问（" + std::string("a\0b", 3) + "）"), "control character");
  auto fresh = [&](const std::string& method) -> std::string {
    if (method.find("HotDrama") != std::string::npos || method.find("Teaching") != std::string::npos)
      return ok("CreateHotDrama", args("", "题材")).value("id", "");
    if (method.find("Clone") != std::string::npos) return newProject("video-clone");
    if (method.find("Drama") != std::string::npos) {
      std::string s = newProject("viral-drama");
      EXPECT_TRUE(store::NewDramaRepo(db)->CreateSeries(s, dir.string()));
      return s;
    }
    return newProject("long-video");
  };
  static const std::regex wants("需要 (\\d+) 个");
  int reached = 0;
  for (const auto& method : app.methods().names()) {
    // The count of arguments, from the refusal of too many.
    auto probe = app.call(method, json::encode(Json(std::vector<Json>(40))));
    std::smatch m;
    if (probe.ok || !std::regex_search(probe.error, m, wants)) continue;
    const int n = std::stoi(m[1]);
    reached += n > 0;
    for (int k = 0; k < n * 2; ++k) {
      const std::string id = fresh(method);
      const Json plausible = k < n ? Json(id) : Json("long-video");
      const Json malformed[] = {
          "{bad",
          "projects\\" + id + "\\a.mp4",
          std::string("a\0b.mp4", 7),
          -5,
          Json::array({1, "a"}),
          Json{{"id", 5}, {"project_id", id}, {"x", {{"y", 1}}}},
          Json{{"id", id}, {"project_id", id}, {"settings_json", "{bad"}, {"video_path", "a\\b"}, {"number", -5}},
          Json{{"series", 5}, {"episodes", 5}, {"changed_episodes", {{{"number", "x"}}}}},
      };
      for (const auto& bad : malformed) {
        Json call = Json::array();
        for (int i = 0; i < n; ++i) call.push_back(i == k % n ? bad : i == 0 ? plausible : Json());
        auto out = app.call(method, json::encode(call));
        if (out.ok) continue;
        EXPECT_EQ(foreignWord(out.error, call), "") << method << " " << json::encode(call) << ": " << out.error;
      }
    }
  }
  EXPECT_GT(reached, 100) << "the count of arguments was read from the refusals";
}

}  // namespace
