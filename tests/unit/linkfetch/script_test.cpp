// The fetch window's page script, run in Node against stand-ins of the two
// platforms' pages, and the reading of its answers.
#include <gtest/gtest.h>

#include "core/json.h"
#include "linkfetch/script.h"
#include "site_fixture.h"
#include "test_env.h"

namespace tavio::linkfetch {
namespace {

// Runs each case's script three times in a fresh page stand-in, letting the
// page's background work finish between runs; prints the answers.
constexpr const char* kHarness = R"JS(
const vm = require('vm');
const cases = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));
(async () => {
  const out = [];
  for (const c of cases) {
    const env = c.env || {};
    const fetched = [];
    const g = {
      JSON, Promise, Object, Array, Number, String, RegExp,
      document: {
        getElementById: (id) => ((env.ids || []).includes(id) ? {} : null),
        querySelector: (sel) => ((env.selectors || []).includes(sel) ? {} : null),
        body: { innerText: env.body || '' },
      },
      fetch: async (url, opts) => {
        fetched.push({ url, credentials: opts && opts.credentials });
        if (env.fetchThrows) throw new Error(env.fetchThrows);
        return { text: async () => env.fetchBody || '' };
      },
    };
    if (env.state) g.__INITIAL_STATE__ = env.state;
    g.window = g;
    vm.createContext(g);
    const runs = [];
    for (let i = 0; i < 3; i++) {
      runs.push(vm.runInContext(c.script, g));
      await new Promise((r) => setTimeout(r, 5));
    }
    out.push({ runs, fetched });
  }
  console.log(JSON.stringify(out));
})();
)JS";

// Writes the harness and the encoded cases to a temporary folder, runs them with node and reads
// back one object per case, in the order given: "runs" holds the answers of three script runs in
// the same page, "fetched" the requests that page made.
Json runPage(const std::vector<std::pair<Link, Json>>& cases) {
  tavio::test::requireTool("node");
  Json list = Json::array();
  for (const auto& [link, env] : cases) list.push_back(Json{{"script", Script(link)}, {"env", env}});
  auto dir = tavio::test::tempDir("page");
  tavio::test::writeFile(dir / "harness.js", kHarness);
  tavio::test::writeFile(dir / "cases.json", json::encode(list));
  // The harness prints once, at its end, so out.json holds a single JSON array when node succeeds.
  // The single quotes keep spaces in the folder's path from splitting the arguments.
  int rc = tavio::test::shell("node '" + (dir / "harness.js").string() + "' '" + (dir / "cases.json").string() + "' > '" +
                              (dir / "out.json").string() + "'");
  // A gtest ASSERT needs a function returning void, so failures here are only recorded. The empty
  // array returned for unreadable output then trips the callers' size check before they index a
  // missing case.
  EXPECT_EQ(rc, 0);
  auto out = json::parse(tavio::test::readFile(dir / "out.json"));
  EXPECT_TRUE(out) << tavio::test::readFile(dir / "out.json");
  return out ? *out : Json::array();
}

// The answer of one run as the window would hand it on.
Json answer(const Json& run) { return *json::parse(DecodeScriptResult(json::encode(run))); }

TEST(PageScript, DouyinWorkPage) {
  const Link link{"douyin", "", "https://www.douyin.com/video/7300000000000000001", "7300000000000000001"};
  // The addresses overlap on purpose: "a" and "b" each occur twice, the streams are not listed by
  // rate, and one stream has no rate at all, so order and duplicate removal both show in the
  // expected list.
  Json detail = {{"aweme_detail",
                  {{"desc", "标题"},
                   {"author", {{"nickname", "作者"}}},
                   {"duration", 15300},
                   {"video",
                    {{"bit_rate", Json::array({Json{{"bit_rate", 100}, {"play_addr", {{"url_list", {"a", "b"}}}}},
                                                Json{{"bit_rate", 500}, {"play_addr", {{"url_list", {"c", "a"}}}}},
                                                Json{{"play_addr", {{"url_list", {"e"}}}}}})},
                     {"play_addr", {{"url_list", {"b", "d"}}}},
                     {"cover", {{"url_list", {"cover1", "cover2"}}}}}}}}};
  // One reply per outcome, in the order checked below: a full work, a captcha element, an empty
  // body, a filter notice, an image work, a work with no addresses, and a request that throws.
  Json r = runPage({
      {link, {{"fetchBody", json::encode(detail)}}},
      {link, {{"selectors", {".captcha_verify_container"}}}},
      {link, {{"fetchBody", ""}}},
      {link, {{"fetchBody", R"({"filter_detail":{"notice":"因作者设置，暂不可见"}})"}}},
      {link, {{"fetchBody", R"({"aweme_detail":{"images":[{}],"video":{}}})"}}},
      {link, {{"fetchBody", R"({"aweme_detail":{"video":{"play_addr":{"url_list":[]}}}})"}}},
      {link, {{"fetchThrows", "network down"}}},
  });
  ASSERT_EQ(r.size(), 7u);

  // A work: a wait first, then the same ok answer on every later run.
  EXPECT_EQ(answer(r[0]["runs"][0]), Json({{"wait", true}}));
  // The request is asynchronous: the first run can merely start it, and the harness's 5 ms pause
  // lets it finish before the second run reads the outcome.
  Json ok = answer(r[0]["runs"][1]);
  EXPECT_EQ(answer(r[0]["runs"][2]), ok);
  EXPECT_EQ(ok["ok"], true);
  // Highest rate first, then the stream without a rate, then the plain play_addr, with repeats
  // dropped: 500 gives c, a; 100 adds b; the unrated one adds e; play_addr adds d.
  EXPECT_EQ(ok["urls"], Json({"c", "a", "b", "e", "d"}));
  EXPECT_EQ(ok["title"], "标题");
  EXPECT_EQ(ok["author"], "作者");
  // The page counts milliseconds and the answer seconds: 15300 becomes 15.3.
  EXPECT_EQ(ok["duration"], 15.3);
  EXPECT_EQ(ok["cover"], "cover1");
  EXPECT_EQ(ok["id"], "7300000000000000001");
  // Three runs made one request, so the outcome is kept in the page between runs; a request per
  // poll would show up here as three.
  ASSERT_EQ(r[0]["fetched"].size(), 1u);
  EXPECT_EQ(r[0]["fetched"][0]["url"],
            "/aweme/v1/web/aweme/detail/?device_platform=webapp&aid=6383&channel=channel_pc_web&aweme_id=7300000000000000001");
  // "include" makes the browser send the cookies of the window's login with the request.
  EXPECT_EQ(r[0]["fetched"][0]["credentials"], "include");

  EXPECT_EQ(answer(r[1]["runs"][1]), Json({{"login", true}, {"message", "抖音要求完成验证，请在窗口中完成后自动继续"}}));
  EXPECT_TRUE(r[1]["fetched"].empty());
  EXPECT_EQ(answer(r[2]["runs"][1])["message"], "抖音没有返回作品信息，请在窗口中登录后自动继续");
  EXPECT_EQ(answer(r[3]["runs"][1]), Json({{"fatal", true}, {"message", "作品不可用：因作者设置，暂不可见"}}));
  EXPECT_EQ(answer(r[4]["runs"][1]), Json({{"fatal", true}, {"message", "这是抖音图文作品，不是视频"}}));
  // The two fields are compared one by one, which leaves the rest of this answer open.
  Json none = answer(r[5]["runs"][1]);
  EXPECT_EQ(none["fatal"], true);
  EXPECT_EQ(none["message"], "作品没有可播放的视频地址");
  // A failure inside the page becomes a wait carrying its message, and the next run asks again.
  EXPECT_EQ(answer(r[6]["runs"][1]), Json({{"wait", true}, {"message", "network down"}}));
  // Run one sends the first request, run two reports its failure and run three sends the second,
  // which makes two requests in three runs.
  EXPECT_EQ(r[6]["fetched"].size(), 2u);
}

TEST(PageScript, XiaohongshuNotePage) {
  // Must come before runPage builds the scripts: the last address expected below starts with the
  // videoOrigin of the test table.
  test::TestHostsScope scope;
  const std::string id = "64b7c6a5000000001203d2f1";
  const Link link{"xiaohongshu", "", "https://www.xhs.test/explore/" + id, id};
  // The backup list repeats "m1", and the codecs are written h265 first, while the expected order
  // starts with h264.
  Json note = {{"noteId", id},
               {"type", "video"},
               {"desc", "描述"},
               {"user", {{"nickname", "博主"}}},
               {"imageList", Json::array({Json{{"urlDefault", "img1"}}})},
               {"video",
                {{"capa", {{"duration", 12}}},
                 {"consumer", {{"originVideoKey", "pre/key1"}}},
                 {"media",
                  {{"stream",
                    {{"h265", Json::array({Json{{"masterUrl", "m2"}}})},
                     {"h264", Json::array({Json{{"masterUrl", "m1"}, {"backupUrls", {"b1", "m1"}}}})}}}}}}}};
  // The map key differs from the link's id, which appears only in the note's own noteId; the note
  // must be found all the same.
  Json underOtherKey = {{"note", {{"noteDetailMap", {{"other", {{"note", note}}}}}}}};
  Json imageNote = {{"note", {{"noteDetailMap", {{id, {{"note", {{"noteId", id}, {"type", "normal"}}}}}}}}}};
  // With a state but no note in it, the visible text of the page decides between login, removed
  // and still loading.
  Json empty = {{"note", {{"noteDetailMap", Json::object()}}}};
  Json r = runPage({
      {link, Json::object()},
      {link, {{"state", underOtherKey}}},
      {link, {{"state", imageNote}}},
      {link, {{"state", empty}, {"body", "登录后查看更多"}}},
      {link, {{"state", empty}, {"body", "该笔记已被删除"}}},
      {link, {{"state", empty}, {"body", "加载中"}}},
      {Link{"weibo", "", "", "1"}, Json::object()},
  });
  ASSERT_EQ(r.size(), 7u);
  EXPECT_EQ(answer(r[0]["runs"][2]), Json({{"wait", true}}));
  Json ok = answer(r[1]["runs"][1]);
  EXPECT_EQ(ok["ok"], true);
  // h264 comes first with its backup, then h265, then the address built from the video origin and
  // originVideoKey; the repeated m1 is dropped.
  EXPECT_EQ(ok["urls"], Json({"m1", "b1", "m2", "https://sns-video.xhscdn.test/pre/key1"}));
  EXPECT_EQ(ok["title"], "描述");
  EXPECT_EQ(ok["author"], "博主");
  // This page's duration is in seconds already, so 12 passes unscaled, unlike the milliseconds of
  // the Douyin page.
  EXPECT_EQ(ok["duration"], 12);
  EXPECT_EQ(ok["cover"], "img1");
  EXPECT_EQ(answer(r[2]["runs"][1]), Json({{"fatal", true}, {"message", "这是小红书图文笔记，不是视频"}}));
  EXPECT_EQ(answer(r[3]["runs"][1]), Json({{"login", true}, {"message", "小红书要求登录，请在窗口中登录后自动继续"}}));
  EXPECT_EQ(answer(r[4]["runs"][1]), Json({{"fatal", true}, {"message", "笔记无法浏览或已删除"}}));
  EXPECT_EQ(answer(r[5]["runs"][1]), Json({{"wait", true}}));
  EXPECT_EQ(answer(r[6]["runs"][1]), Json({{"fatal", true}, {"message", "不支持的平台"}}));
}

// A string literal loses one level of JSON quoting; an object, an empty text and null pass through
// unchanged, so the caller may hand over either form.
TEST(DecodeScriptResult, StringLiteralsAreUnwrapped) {
  EXPECT_EQ(DecodeScriptResult(R"("{\"ok\":true}")"), R"({"ok":true})");
  EXPECT_EQ(DecodeScriptResult(R"({"ok":true})"), R"({"ok":true})");
  EXPECT_EQ(DecodeScriptResult(""), "");
  EXPECT_EQ(DecodeScriptResult("null"), "null");
}

TEST(ParseResult, AnswersAreCheckedAndCut) {
  test::TestHostsScope scope;
  std::string longTitle;
  // Each character takes three UTF-8 bytes, so the title has 1200 bytes and its cut at 900 bytes
  // keeps 300 whole characters.
  for (int i = 0; i < 400; ++i) longTitle += "题";
  std::string longAuthor(100, 'a');
  Json eight = Json::array();
  for (int i = 1; i <= 8; ++i) eight.push_back("https://v" + std::to_string(i) + ".dyvod.test/x.mp4");

  // The rows show that addresses are filtered by platform, raised from http to https with their
  // port kept, and limited to six, and that an ok answer's duration of -1 or 30000 becomes 0 while
  // 21600 stays. The login row keeps both its foreign address and its 30000, so these two checks
  // apply to ok answers, whereas message trimming and the title and author cuts reach a login
  // answer too.
  struct Case {
    std::string text;
    const char* platform;
    const char* error;  // non-empty: refused with it
    Json want;          // expected fields of the answer
  } cases[] = {
      {"", "douyin", "", {{"wait", true}}},
      {"null", "douyin", "", {{"wait", true}}},
      {"{oops", "douyin", "页面返回的数据无法读取", {}},
      {R"({"ok":true,"urls":"x"})", "douyin", "页面返回的数据无法读取", {}},
      {R"({"ok":true,"urls":[]})", "douyin", "页面没有给出可下载的视频地址", {}},
      {R"({"ok":true,"urls":["https://evil.test/x.mp4","ftp://a.dyvod.test/x"]})", "douyin",
       "页面没有给出可下载的视频地址", {}},
      {json::encode(Json{{"ok", true}, {"urls", eight}, {"duration", 30000}}), "douyin", "",
       {{"urls", Json::array({"https://v1.dyvod.test/x.mp4", "https://v2.dyvod.test/x.mp4", "https://v3.dyvod.test/x.mp4",
                              "https://v4.dyvod.test/x.mp4", "https://v5.dyvod.test/x.mp4", "https://v6.dyvod.test/x.mp4"})},
        {"duration", 0}}},
      {R"({"ok":true,"urls":["http://A.DYCDN.TEST:8443/v?x=1","https://dyvod.test/bare","https://a.xhscdn.test/y"],"duration":-1,"extra":1})",
       "douyin", "", {{"urls", Json::array({"https://A.DYCDN.TEST:8443/v?x=1"})}, {"duration", 0}}},
      {R"({"ok":true,"urls":["https://a.xhscdn.test/y","https://www.xhs.test/z"],"duration":21600})", "xiaohongshu", "",
       {{"urls", Json::array({"https://a.xhscdn.test/y", "https://www.xhs.test/z"})}, {"duration", 21600}}},
      {R"({"ok":true,"urls":["https://a.dyvod.test/y"]})", "weibo", "页面没有给出可下载的视频地址", {}},
      {json::encode(Json{{"login", true}, {"message", "  请登录  "}, {"title", longTitle}, {"author", longAuthor},
                         {"duration", 30000}, {"urls", {"https://evil.test/"}}}),
       "douyin", "",
       {{"login", true}, {"message", "请登录"}, {"title", longTitle.substr(0, 900)}, {"author", longAuthor.substr(0, 80)},
        {"duration", 30000}, {"urls", {"https://evil.test/"}}}},
  };
  for (const auto& c : cases) {
    auto r = ParseResult(c.platform, c.text);
    if (*c.error) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    Json got = toJson(*r);
    // Only the fields a row names are compared; others, such as those filled by default, are not
    // looked at.
    for (const auto& [k, v] : c.want.items()) EXPECT_EQ(got[k], v) << c.text << " key " << k;
  }
}

}  // namespace
}  // namespace tavio::linkfetch
