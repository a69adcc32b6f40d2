// The method table and the bound-call convention: positional JSON arguments,
// null as the zero value, exact error texts, results as JSON.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "app/app.h"
#include "app/methods.h"
#include "core/files.h"
#include "core/format.h"
#include "core/http.h"
#include "store/db.h"
#include "test_env.h"

namespace tavio::app {
namespace {

struct Point {
  int x = 0;
  std::string label;
};
Status fromJson(const Json& j, Point& p) {
  json::Fields f(j, json::Mode::Lenient, false);
  TRY_STATUS(f.get("x", p.x));
  TRY_STATUS(f.get("label", p.label));
  return {};
}
Json toJson(const Point& p) { return Json{{"x", p.x}, {"label", p.label}}; }

Result<std::string> Echo(App&, std::string s, int n, bool b, double d) {
  return s + "|" + std::to_string(n) + "|" + (b ? "true" : "false") + "|" + json::formatNumber(d);
}
Status Refuse(App&) { return fail("项目不存在"); }
Status Nothing(App&) { return {}; }
Result<std::vector<Point>> Points(App&, std::vector<Point> in) { return in; }
Result<std::vector<std::string>> Empty(App&) { return std::vector<std::string>{}; }
Result<Json> Raw(App&, Json v) { return v; }
Result<std::int64_t> Big(App&, std::int64_t v) { return v; }

// A row that refers to nothing, in a real database with its foreign keys on.
Status Orphan(App&, bool wrapped) {
  auto path = std::filesystem::temp_directory_path() / ("tavio-method-fk-" + std::to_string(::getpid()) + ".db");
  std::filesystem::remove(path);
  auto db = store::OpenDB(path);
  if (!db) return fail(db.error());
  auto st = (*db)->exec("INSERT INTO drama_events (series_id, message) VALUES ('nobody', '导入')");
  (void)(*db)->Close();
  std::filesystem::remove(path);
  if (st) return {};
  if (wrapped) return fail(errorf("保存素材失败：%w", st.error()));
  return fail(st.error());
}
// A share link whose host does not resolve.
Status Unreachable(App&) {
  Error e("GET \"https://v.example/abc\": Could not resolve host: v.example");
  auto d = std::make_shared<http::TransportError>();
  d->kind = http::FailKind::DNS;
  e.withDetail(std::move(d));
  return fail(errorf("无法打开分享链接：%w", e));
}
// A stored text that does not read as its record.
Status Unreadable(App&, bool wrapped) {
  Error e("json: a record must be a JSON object");
  if (wrapped) return fail(e.wrap("读取项目设置失败：" + e.message()));
  return fail(e);
}

// A text that the JSON reader refuses, wrapped as the settings reader does.
Status Malformed(App&) {
  auto v = json::parse("{bad");
  if (v) return {};
  return fail(errorf("项目设置无效: %w", v.error()));
}
// A library that throws (nlohmann's type error).
Result<int> Throws(App&) { return Json("五").get<int>(); }

// Real failing file-system calls in a scratch folder that holds one regular
// file, "plain": the system's own texts, as core and std::filesystem give them.
struct Scratch {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("tavio-method-fs-" + std::to_string(::getpid()));
  Scratch() {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    (void)files::writeAtomic(dir / "plain", "x");
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};
std::filesystem::path scratch() {
  static const Scratch s;
  return s.dir;
}
Status OpenMissing(App&) {
  auto fd = files::openRegular(scratch() / "absent.mp4");
  if (fd) ::close(*fd);
  return fd ? Status{} : fail(fd.error());
}
// A folder under a regular file, told the way some callers do: a Chinese
// wrap and the system's text in one string, or the path and that text.
Status FolderUnderFile(App&, int form) {
  std::error_code ec;
  const auto dir = scratch() / "plain" / "sub";
  std::filesystem::create_directories(dir, ec);
  if (!ec) return {};
  if (form == 0) return fail(Error("无法创建目录：" + ec.message()));
  if (form == 1) return fail(format("%s: %s", dir.string(), ec.message()));
  return fail(errorf("记录已删除，清理素材失败：%w", Error(format("%s: %s", dir.string(), ec.message()))));
}
Status RenameOntoFolder(App&) {
  std::filesystem::create_directories(scratch() / "full" / "inner");
  return files::renameReplace(scratch() / "plain", scratch() / "full");
}
// An error without a sentence of its own, under a wrap with an ASCII colon.
Status CrossDevice(App&) {
  return fail(errorf("暂存项目目录失败: %w", Error(std::error_code(EXDEV, std::generic_category()).message())));
}

MethodTable testTable() {
  MethodTable t;
  t.add("Echo", bindMethod(&Echo));
  t.add("Refuse", bindMethod(&Refuse));
  t.add("Nothing", bindMethod(&Nothing));
  t.add("Points", bindMethod(&Points));
  t.add("Empty", bindMethod(&Empty));
  t.add("Raw", bindMethod(&Raw));
  t.add("Big", bindMethod(&Big));
  t.add("Orphan", bindMethod(&Orphan));
  t.add("Unreadable", bindMethod(&Unreadable));
  t.add("Unreachable", bindMethod(&Unreachable));
  t.add("OpenMissing", bindMethod(&OpenMissing));
  t.add("FolderUnderFile", bindMethod(&FolderUnderFile));
  t.add("RenameOntoFolder", bindMethod(&RenameOntoFolder));
  t.add("CrossDevice", bindMethod(&CrossDevice));
  t.add("Malformed", bindMethod(&Malformed));
  t.add("Throws", bindMethod(&Throws));
  return t;
}

TEST(MethodTable, CallsDecodeArgumentsAndEncodeResults) {
  MethodTable t = testTable();
  App app;
  app.setMethods(&t);
  struct Row {
    const char* method;
    const char* args;
    bool ok;
    std::string want;  // result JSON or error text
  };
  const std::string huge = "[1" + std::string(400, '0') + "]";
  const Row rows[] = {
      {"Echo", R"(["a",3,true,0.5])", true, R"("a|3|true|0.5")"},
      {"Echo", R"([null,null,null,null])", true, R"("|0|false|0")"},
      {"Echo", R"(["a",3.0,true,1])", true, R"("a|3|true|1")"},
      {"Echo", R"(["a",3.5,true,1])", false, "第 2 个参数应为整数"},
      // Whole floats past an integer's range are refused, however far past.
      {"Echo", R"(["a",60e30,true,1])", false, "第 2 个参数应为整数"},
      {"Echo", R"(["a",2147483648.0,true,1])", false, "第 2 个参数应为整数"},
      {"Echo", R"(["a",-2147483648.0,true,1])", true, R"("a|-2147483648|true|1")"},
      {"Big", R"([9223372036854775808.0])", false, "第 1 个参数应为整数"},
      {"Big", R"([-9223372036854775808.0])", true, "-9223372036854775808"},
      {"Echo", R"([1,3,true,1])", false, "第 1 个参数应为文本"},
      {"Echo", R"(["a",3,"yes",1])", false, "第 3 个参数应为布尔值"},
      {"Echo", R"(["a",3,true])", false, "参数个数不正确：需要 4 个，收到 3 个"},
      {"Echo", R"(["a",3,true,1,5])", false, "参数个数不正确：需要 4 个，收到 5 个"},
      {"Refuse", "[]", false, "项目不存在"},
      {"Nothing", "[]", true, "null"},
      {"Nothing", "", true, "null"},
      {"Points", R"([[{"x":1,"label":"甲","extra":true},{"label":"乙"}]])", true,
       R"([{"x":1,"label":"甲"},{"x":0,"label":"乙"}])"},
      {"Points", R"([null])", true, "[]"},
      // Developer texts become Chinese sentences; what the wrap says stays.
      {"Points", R"([[{"x":"1"}]])", false, "第 1 个参数的内容格式不正确，无法读取"},
      {"Orphan", "[false]", false, "所指的项目或记录不存在，操作没有完成"},
      {"Orphan", "[true]", false, "保存素材失败：所指的项目或记录不存在，操作没有完成"},
      {"Unreadable", "[false]", false, "内容格式不正确，无法读取"},
      {"Unreadable", "[true]", false, "读取项目设置失败：内容格式不正确，无法读取"},
      {"Unreachable", "[]", false, "无法打开分享链接：找不到对方网站，请检查网络和链接"},
      {"Malformed", "[]", false, "项目设置无效: 内容格式不正确，无法读取"},
      {"Throws", "[]", false, "程序内部出错，操作没有完成"},
      // The system's own texts for file-system failures; a path stays.
      {"OpenMissing", "[]", false, "找不到所指的文件或文件夹：" + (scratch() / "absent.mp4").string()},
      {"FolderUnderFile", "[0]", false, "无法创建目录：路径中有一项不是文件夹"},
      {"FolderUnderFile", "[1]", false, "路径中有一项不是文件夹：" + (scratch() / "plain" / "sub").string()},
      {"FolderUnderFile", "[2]", false,
       "记录已删除，清理素材失败：路径中有一项不是文件夹：" + (scratch() / "plain" / "sub").string()},
      {"RenameOntoFolder", "[]", false, "所指的是文件夹，不是文件"},
      {"CrossDevice", "[]", false, "暂存项目目录失败: 文件操作失败"},
      {"Empty", "[]", true, "[]"},
      {"Raw", R"([{"b":1,"a":[true]}])", true, R"({"b":1,"a":[true]})"},
      {"Big", R"([9007199254740993])", true, "9007199254740993"},
      {"Missing", "[]", false, "未知的方法：Missing"},
      {"Nothing", "{}", false, "调用参数必须是 JSON 数组"},
      {"Nothing", "[", false, "调用参数必须是 JSON 数组"},
      // A number past a double's range is named, not taken for a malformed list.
      {"Echo", R"(["a",3,true,1e309])", false, "调用参数中的数字 1e309 超出可表示的范围"},
      {"Raw", R"([{"a":[-2E+400]}])", false, "调用参数中的数字 -2E+400 超出可表示的范围"},
      {"Raw", huge.c_str(), false, "调用参数中的数字 100000000000000000000000… 超出可表示的范围"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.method) + " " + r.args);
    auto out = app.call(r.method, r.args);
    EXPECT_EQ(out.ok, r.ok);
    EXPECT_EQ(r.ok ? out.result : out.error, r.want);
  }
}

TEST(MethodTable, LoneSurrogatesAreReplacedNotRefused) {
  MethodTable t = testTable();
  App app;
  app.setMethods(&t);
  auto out = app.call("Raw", R"(["a\ud800b","\udc00","\ud83d\ude00"])" "");
  ASSERT_FALSE(out.ok);  // three arguments for one parameter
  out = app.call("Raw", R"([["a\ud800b","\udc00","\ud83d\ude00"]])");
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.result, "[\"a\xEF\xBF\xBD" "b\",\"\xEF\xBF\xBD\",\"\xF0\x9F\x98\x80\"]");
}

// A text longer than any argument takes is refused before the arguments are
// read, its length counted as written (an escaped quote does not end it).
TEST(MethodTable, AnArgumentTextPastItsBoundIsRefusedBeforeItIsRead) {
  MethodTable t = testTable();
  App app;
  app.setMethods(&t);
  const std::string atBound(kMaxArgumentText, 'a');
  struct Row {
    const char* name;
    const char* method;
    std::string args;
    std::string refusal;  // empty: taken
  };
  const Row rows[] = {
      {"at the bound", "Raw", "[[\"" + atBound + "\"]]", ""},
      {"one byte past it", "Raw", "[[\"b\",\"" + atBound + "c\"]]", "第 1 个参数的文本超过 16 MiB"},
      {"past it behind an escaped quote", "Raw", "[[\"\\\"" + atBound + "\"]]", "第 1 个参数的文本超过 16 MiB"},
      // The refusal names the argument, and the member the text is the value of.
      {"the fourth argument", "Echo", "[\"a\",3,true,\"" + atBound + "d\"]", "第 4 个参数的文本超过 16 MiB"},
      {"a member of an object", "Raw", "[{\"title\":\"短\",\"script\":\"" + atBound + "e\"}]",
       "第 1 个参数的 script 字段超过 16 MiB"},
      {"a list in a member, after a nested object", "Raw",
       "[{\"a\":{\"b\":\"c\"},\"images\":[\"x\",\"" + atBound + "f\"]}]", "第 1 个参数的 images 字段超过 16 MiB"},
      {"a key of its own length", "Raw", "[{\"" + atBound + "g\":1}]", "第 1 个参数的文本超过 16 MiB"},
      {"no argument list", "Raw", "{\"script\":\"" + atBound + "h\"}", "调用参数中的文本超过 16 MiB"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto out = app.call(r.method, r.args);
    EXPECT_EQ(out.ok, r.refusal.empty()) << out.error;
    if (!r.refusal.empty()) EXPECT_EQ(out.error, r.refusal);
  }
}

TEST(MethodTable, NamesAreSortedAndGlobalTableHoldsVersion) {
  MethodTable t = testTable();
  auto names = t.names();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names.size(), 16u);
  // The whole-archive link keeps every registration of the app library.
  App app(BuildSettings{"0.5.49", "", ""});
  auto out = app.call("GetVersion", "[]");
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.result, R"("v0.5.49")");
}

// A folder its owner may only read: writing in it is refused with the
// system's text, and the page tells it as a sentence.
TEST(MethodTable, WritingWhereNotPermittedIsToldInChinese) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write in any folder, so the refusal cannot happen here";
  const auto dir = scratch() / "locked";
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auto st = files::writeAtomic(dir / "out.json", "{}");
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  ASSERT_FALSE(st);
  const std::string text = pageErrorText(st.error());
  EXPECT_TRUE(text.starts_with("没有读写该位置的权限：" + dir.string() + "/")) << text;
}

// Texts stored earlier (a task's error, a log line) reach the page as a fresh
// error's would: a service's code, a transport's, reader's or the system's
// text, and a media tool's whole output are told as one sentence; the rest of
// the result is left as it is.
TEST(MethodTable, StoredErrorTextsReachThePageAsSentences) {
  MethodTable t = testTable();
  App app;
  app.setMethods(&t);
  const std::string banner =
      "ffmpeg version 5.1.6-0+deb12u1 Copyright (c) 2000-2024 the FFmpeg developers\n"
      "  built with gcc 12 (Debian 12.2.0-14)\n"
      "  configuration: --prefix=/usr --extra-version=0+deb12u1 --toolchain=hardened --libdir=/usr/lib/x86_64-linux-gnu\n"
      "  libavutil      57. 28.100 / 57. 28.100\n"
      "  libavcodec     59. 37.100 / 59. 37.100\n";
  const std::string stored = "/root/.local/share/tavio/storage/projects/proj_1/assets/asset_9e6c0f3b2a7d4e5f8a9b0c1d2e3f4a5b.mp4";
  const std::string longStored = "/home/u/" + std::string(4000, 'd') + "/clip-1.mp4";  // within the system's bound
  struct Row {
    std::string stored;
    std::string shown;
    std::optional<std::string> fresh = std::nullopt;  // a fresh error's text, when not `shown`
  };
  const Row rows[] = {
      {"提取尾帧失败：媒体命令失败: exit status 1: " + banner +
           "[mov,mp4,m4a,3gp,3g2,mj2 @ 0x5643ffdda840] moov atom not found\n" + stored +
           ": Invalid data found when processing input",
       "提取尾帧失败：文件内容无法识别，可能已损坏或不是可用的视频"},
      {"标准化前媒体探测失败: 媒体命令失败: exit status 1", "标准化前媒体探测失败，请检查文件后重试"},
      {"媒体命令失败: exit status 1", "媒体处理失败，请检查文件后重试"},
      {"媒体命令失败: exit status 1: " + banner + "[out#0/mp4 @ 0x1] Error opening output /home/u/视频/成片.mp4: Permission denied\n"
           "Error opening output files: Permission denied",
       "媒体处理失败：没有读写该位置的权限"},
      {"媒体命令失败: exit status 1: " + banner + "Stream map '0:a' matches no streams.\nConversion failed!",
       "媒体处理失败：文件里没有可用的画面或声音"},
      {"媒体命令失败: exit status 234: " + banner + "Unknown encoder 'libfoo' for " + stored + "\nConversion failed!",
       "媒体处理失败：Unknown encoder 'libfoo' for 文件"},
      // A media tool that does not run: its own words are no cause the user can act on.
      {"ffmpeg 不可用：媒体命令失败: exit status 1: broken tool", "ffmpeg 不可用：无法正常运行，请重新安装 ffmpeg"},
      {"ffprobe 不可用：媒体命令失败: signal: segmentation fault", "ffprobe 不可用：无法正常运行，请重新安装 ffprobe"},
      {"ffmpeg 不可用：媒体命令失败: exit status 127: /opt/t/ffmpeg: error while loading shared libraries: "
       "libavdevice.so.59: cannot open shared object file: No such file or directory",
       "ffmpeg 不可用：找不到所指的文件或文件夹"},
      // A fresh error keeps its code for the page, which tells the codes it knows.
      {"SERVER_UNAVAILABLE: 无法连接服务端，请确认服务已启动并检查网络", "无法连接服务端，请确认服务已启动并检查网络",
       "SERVER_UNAVAILABLE: 无法连接服务端，请确认服务已启动并检查网络"},
      {"视频生成失败：TASK_FAILED: 视频服务已结束该任务", "视频生成失败：视频服务已结束该任务",
       "视频生成失败：TASK_FAILED: 视频服务已结束该任务"},
      {"无法打开分享链接：GET \"https://v.douyin.com/abc/\": Could not resolve host: v.douyin.com",
       "无法打开分享链接：找不到对方网站，请检查网络和链接"},
      {"POST \"http://127.0.0.1:1/api\": Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server",
       "网络连接失败，请检查网络后重试"},
      {"读取项目设置失败：json: unexpected end of input at 3", "读取项目设置失败：内容格式不正确，无法读取"},
      {"项目设置无效: invalid JSON: [json.exception.parse_error.101] parse error at line 1, column 2: syntax error",
       "项目设置无效: 内容格式不正确，无法读取"},
      {"读取项目设置失败：unexpected end of JSON input", "读取项目设置失败：内容格式不正确，无法读取"},
      {"sql: database is locked", "数据库暂时无法使用，操作没有完成"},
      {"保存失败：open " + stored + ": No such file or directory", "保存失败：找不到所指的文件或文件夹：" + stored},
      // A long path is cut to its start and its end.
      {"保存失败：open " + longStored + ": No such file or directory",
       "保存失败：找不到所指的文件或文件夹：" + longStored.substr(0, 80) + "…" + longStored.substr(longStored.size() - 79)},
      // Sentences of the program's own stay as they are.
      {"依赖任务失败或取消", "依赖任务失败或取消"},
      {"第 2 集识别失败：HTTP 500", "第 2 集识别失败：HTTP 500"},
      {"", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.stored.substr(0, 60));
    const Json result = {{"title", r.stored},
                         {"tasks", Json::array({Json{{"error_message", r.stored}}})},
                         {"events", Json::array({Json{{"level", "error"}, {"message", r.stored}}})},
                         {"asr", Json{{"last_error", r.stored}}},
                         {"doc", Json{{"transcript_error", r.stored}, {"message", r.stored}}}};
    auto out = app.call("Raw", "[" + json::encode(result) + "]");
    ASSERT_TRUE(out.ok) << out.error;
    auto shown = json::parse(out.result);
    ASSERT_TRUE(shown);
    EXPECT_EQ((*shown)["tasks"][0]["error_message"], r.shown);
    if (r.shown.find("：/") == std::string::npos) EXPECT_EQ((*shown)["events"][0]["message"], r.shown);
    EXPECT_EQ((*shown)["asr"]["last_error"], r.shown);
    EXPECT_EQ((*shown)["doc"]["transcript_error"], r.shown);
    EXPECT_EQ((*shown)["title"], r.stored) << "a title is the user's own";
    EXPECT_EQ((*shown)["doc"]["message"], r.stored) << "a message outside a log line is not an error";
    // A fresh error of the same text is told the same way.
    EXPECT_EQ(pageErrorText(Error(r.stored)), r.fresh.value_or(r.shown));
  }
  // A log line names the user's file, not the folders it lies in.
  const Json log = {{"level", "info"}, {"message", "正在导入：/home/u/我的 视频/夜色/第1集.mp4"}};
  auto out = app.call("Raw", "[" + json::encode(Json::array({log})) + "]");
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.result, R"([{"level":"info","message":"正在导入：第1集.mp4"}])");
}

using test::nested;

// Arguments nested past the bound (the argument list counts as one level) are
// refused with the page's text before any method sees them, on the program's
// own table as on a test one; the application answers the next call.
TEST(MethodTable, DeeplyNestedArgumentsAreRefusedBeforeAnyMethodSeesThem) {
  const int max = json::kMaxDepth;
  const std::string tooDeep = "调用参数的嵌套层数超过 256 层";
  MethodTable t = testTable();
  App own(BuildSettings{"0.5.49", "", ""});
  App test;
  test.setMethods(&t);
  struct Row {
    App* app;
    const char* method;
    std::string args;
    bool ok;
    std::string want;  // result JSON or error text
  };
  const std::string atBound = nested(max - 1, "[", "]");
  const Row rows[] = {
      {&own, "CreateProject", "[" + nested(100000, R"({"name":)", "}", R"("x")") + "]", false, tooDeep},
      {&own, "SavePublishAccount", "[" + nested(100000, "[", "]") + "]", false, tooDeep},
      {&own, "SaveDramaVideo", "[" + nested(100000, R"({"title":"t","shots":[)", "]}") + "]", false, tooDeep},
      {&own, "SaveDramaVideo", "[" + nested(max, "[", "]") + "]", false, tooDeep},
      {&own, "SavePublishAccount", "[" + atBound + "]", false, "真实抖音授权已暂停，不能创建本地伪账号"},
      {&test, "Raw", "[" + atBound + "]", true, atBound},
      {&test, "Raw", "[" + nested(max, "[", "]", R"("\ud800")") + "]", false, tooDeep},
      {&test, "Raw", "[" + std::string(100000, '[') + "]", false, tooDeep},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.method) + " " + r.args.substr(0, 40));
    auto out = r.app->call(r.method, r.args);
    EXPECT_EQ(out.ok, r.ok);
    EXPECT_EQ(r.ok ? out.result : out.error, r.want);
    auto next = own.call("GetVersion", "[]");
    ASSERT_TRUE(next.ok) << next.error;
    EXPECT_EQ(next.result, R"("v0.5.49")");
  }
}

TEST(MethodTable, StoppedIntakeRefusesWithNotReadyAndDrainWaitsForRunningCalls) {
  MethodTable t;
  std::atomic<bool> release{false};
  std::atomic<bool> entered{false};
  static std::atomic<bool>* gRelease;
  static std::atomic<bool>* gEntered;
  gRelease = &release;
  gEntered = &entered;
  t.add("Slow", [](App&, const Json&) -> Result<Json> {
    *gEntered = true;
    while (!*gRelease) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Json("done");
  });
  App app;
  app.setMethods(&t);
  std::thread caller([&] { EXPECT_TRUE(app.call("Slow", "[]").ok); });
  while (!entered) std::this_thread::yield();
  app.stopIntake();
  auto refused = app.call("Slow", "[]");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, kNotReadyText);
  EXPECT_EQ(app.callsInFlight(), 1);
  EXPECT_FALSE(app.drainCalls(std::chrono::milliseconds(20)));
  release = true;
  EXPECT_TRUE(app.drainCalls(std::chrono::milliseconds(5000)));
  caller.join();
}

}  // namespace
}  // namespace tavio::app
