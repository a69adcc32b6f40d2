// Publishing by hand over a real SQLite file: the drafts and their bulk
// edit, the distribution plan with its token, the tasks and their results,
// and the bound methods that import videos with the real ffprobe.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <set>

#include "../project_methods/fixture.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/id.h"
#include "store/publish_repo.h"
#include "store/record_change.h"
#include "core/scope.h"

namespace tavio {
namespace {

namespace fs = std::filesystem;
using store::ManualPublishRequest;
using store::ManualPublishTarget;
using store::PublishDraft;
using store::PublishDraftEdit;

// The tests work at two levels: through repo() against the store itself, and through call() or
// refused() against the bound methods as the page uses them. Drafts made by draft() sit on files
// that hold the text "video", which is enough while nothing probes them. A test that needs a real
// video calls useMedia() first and makes its clips with ffmpeg.
class Publish : public test::MethodsFixture {
 protected:
  void SetUp() override {
    MethodsFixture::SetUp();
    fs::create_directories(root);  // the program makes its storage root at start
  }
  // A repository is made anew on each call over the fixture's db, so a test can change rows with
  // db->exec between two calls and the next call reads them as they are then.
  store::PublishRepo repo() { return store::NewPublishRepo(db); }

  // A draft on a video file that exists under the storage root.
  PublishDraft draft(const std::string& id, int episode, const std::string& caption = "") {
    // The video path and file name follow from the id, so "draft_a" lies at
    // exports/publish/draft_a.mp4. TaskPagesAddressesAndAids depends on that when it rebuilds the
    // path from a task's draft_id. A second call with the same id saves over the stored texts and
    // episode, which TwoReadsOfADraftKeepBothChangesAndRefuseTheSameFieldChangedSince uses to
    // start each case afresh.
    PublishDraft d;
    d.id = id;
    d.title = "标题" + id;
    d.video_path = "exports/publish/" + id + ".mp4";
    d.file_name = id + ".mp4";
    d.episode = episode;
    d.caption = caption;
    d.duration_ms = 1000;
    test::writeFile(root / d.video_path, "video");
    auto st = repo().SaveDraft(d);
    EXPECT_TRUE(st) << st.error().message();
    // The returned draft is the object SaveDraft was given, including what it filled in there,
    // such as the status.
    return d;
  }
  // The default mode "each" plans one task for every pair of draft and target. With "split" each
  // draft goes to one of the targets in turn, so the number of tasks is the number of drafts.
  static ManualPublishRequest request(std::vector<std::string> ids, std::vector<ManualPublishTarget> targets,
                                      std::string mode = "each") {
    return ManualPublishRequest{std::move(ids), std::move(targets), std::move(mode)};
  }
  // An accepted plan gives the empty string, so a table of cases can hold accepted and refused
  // requests side by side. The null second argument passes no video check, which leaves the rules
  // on the request and its drafts as the ones tested.
  std::string planError(const ManualPublishRequest& r) {
    auto p = repo().PreviewManualPublish(r, nullptr);
    return p ? "" : p.error().message();
  }
  Json call(std::string_view method, const Json& a) { return ok(method, a); }
};

// Saving under a stored id is an update: the new caption is taken, while the video path and
// duration stay those of the first save, whatever the caller puts there.
TEST_F(Publish, SavingAnExistingDraftKeepsItsVideoAndDuration) {
  PublishDraft d = draft("draft_a", 3);
  d.video_path = "elsewhere.mp4";
  d.duration_ms = 99;
  d.caption = "新简介";
  // An empty status is filled in as "draft" in the caller's own object, which is why d is passed
  // as a variable and looked at again after the save.
  d.status = "";
  ASSERT_TRUE(repo().SaveDraft(d));
  EXPECT_EQ(d.status, "draft");
  auto back = repo().GetDraft("draft_a");
  // There are two levels to test: the outer value says that the read worked, the inner one that a
  // draft with this id exists.
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->video_path, "exports/publish/draft_a.mp4");
  EXPECT_EQ((*back)->duration_ms, 1000);
  EXPECT_EQ((*back)->caption, "新简介");

  // Each refusal starts from a copy of the draft that was just accepted, so the one field changed
  // is the reason for the message.
  PublishDraft bad = d;
  bad.status = "published";
  EXPECT_EQ(repo().SaveDraft(bad).error().message(), "发布草稿状态无效");
  bad = d;
  bad.title = "  ";
  EXPECT_EQ(repo().SaveDraft(bad).error().message(), "发布草稿缺少必填字段");
  bad = d;
  bad.duration_ms = -1;
  EXPECT_EQ(repo().SaveDraft(bad).error().message(), "视频时长不能为负数");

  // An empty file name reads back as the video's own name; drafts made in
  // the same moment come in id order.
  ASSERT_TRUE(db->exec("UPDATE publish_drafts SET file_name = '' WHERE id = 'draft_a'"));
  draft("draft_0", 0);
  // Both rows get the same created_at to make a true tie. Without it the order could come from the
  // two moments of saving, and draft_a, saved first, might lead.
  ASSERT_TRUE(db->exec("UPDATE publish_drafts SET created_at = (SELECT created_at FROM publish_drafts WHERE id = 'draft_0')"));
  auto all = repo().ListDrafts();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].id, "draft_0");
  EXPECT_EQ((*all)[1].file_name, "draft_a.mp4");
  EXPECT_EQ(repo().DeleteDraft("nope").error().message(), "发布草稿不存在");
}

// One edit goes to several drafts at once. Only the fields set in it are written, and an edit that
// fails for one of the ids must leave the others as they were.
TEST_F(Publish, BulkEditRulesAndAllOrNothing) {
  for (auto id : {"draft_a", "draft_b", "draft_c"}) draft(id, 1, "旧");
  std::vector<std::string> three = {"draft_a", "draft_b", "draft_c"};
  // The lambda receives an empty edit and sets the fields it is about; the rest stay unset and are
  // left alone. The loop after the first edit shows this: the captions change and the titles do
  // not.
  auto edit = [](auto f) {
    PublishDraftEdit e;
    f(e);
    return e;
  };
  ASSERT_TRUE(repo().EditDrafts(three, edit([](auto& e) { e.caption = "  共同简介 "; })));
  auto edited = repo().ListDrafts();
  ASSERT_TRUE(edited);
  for (auto& d : *edited) {
    EXPECT_EQ(d.caption, "共同简介");
    EXPECT_EQ(d.title, "标题" + d.id);
  }
  struct Case {
    std::vector<std::string> ids;
    PublishDraftEdit edit;
    std::string error;
  };
  // This is 202 characters: 200 letters with a blank at each end. It is accepted because the
  // blanks are cut off before the title is stored, and the last check of this test finds exactly
  // the 200 letters.
  std::string title201 = " " + std::string(200, 'x') + " ";
  // The cases run in order on the same three drafts, and an empty error means the edit is accepted
  // and stays. The pairs lie on either side of a limit: a caption of 2000 characters passes and
  // 2001 is refused, episode 9999 passes and 10000 is refused. Episode 0 is accepted as "no
  // number". A title may be set for a single draft only, and an empty selection is refused with
  // the same message.
  std::vector<Case> cases = {
      {three, edit([](auto& e) { e.title = "t"; }), "请选择草稿；标题和集数需单条编辑"},
      {{}, edit([](auto& e) { e.tags = "t"; }), "请选择草稿；标题和集数需单条编辑"},
      {{"draft_a"}, edit([](auto& e) { e.caption = std::string(2000, 'c'); }), ""},
      {{"draft_a"}, edit([](auto& e) { e.caption = std::string(2001, 'c'); }), "简介最多 2000 字"},
      {{"draft_a"}, edit([](auto& e) { e.drama_name = std::string(101, 'd'); }), "剧名最多 100 字"},
      {{"draft_a"}, edit([&](auto& e) { e.title = title201; }), ""},
      {{"draft_a"}, edit([](auto& e) { e.title = "   "; }), "标题不能为空"},
      {{"draft_a"}, edit([](auto& e) { e.episode = -1; }), "集数须为 1 至 9999，或留空"},
      {{"draft_a"}, edit([](auto& e) { e.episode = 10000; }), "集数须为 1 至 9999，或留空"},
      {{"draft_a"}, edit([](auto& e) { e.episode = 9999; }), ""},
      {{"draft_a"}, edit([](auto& e) { e.episode = 0; }), ""},
      {{"draft_a", "draft_b", "missing"}, edit([](auto& e) { e.tags = "#新"; }), "发布草稿不存在"},
  };
  for (const auto& c : cases) {
    auto st = repo().EditDrafts(c.ids, c.edit);
    EXPECT_EQ(st ? "" : st.error().message(), c.error) << testing::PrintToString(c.ids);
  }
  // The failed edit with a missing third id changed nothing.
  auto after = repo().ListDrafts();
  ASSERT_TRUE(after);
  for (auto& d : *after) EXPECT_EQ(d.tags, "") << d.id;
  // The title of 200 letters was the last one accepted for draft_a. The blank title in the case
  // after it was refused, so it must not have replaced this one.
  EXPECT_EQ((*repo().GetDraft("draft_a"))->title, std::string(200, 'x'));
}

// Two windows open one draft's texts; the other window's save lands first.
// Each sends the fields it changed beside them as read: different fields
// are both kept, the same field refuses the later save whole.
TEST_F(Publish, TwoReadsOfADraftKeepBothChangesAndRefuseTheSameFieldChangedSince) {
  const std::string since(store::MsgChangedElsewhere);
  // These are the values that draft("d", 3, "旧简介") stores. The two must agree: if one changed
  // alone, the "from" values would differ from the stored row before any other window had saved.
  const Json read = {{"title", "标题d"}, {"drama_name", ""}, {"caption", "旧简介"}, {"tags", ""}, {"episode", 3}};
  // The fields changed, beside them as read.
  auto edit = [&](Json fields) {
    // "from" is put in before the loop, so the loop adds no key to the object it walks over, and
    // the test for "from" keeps it from being copied into itself. For example {"caption": "x"}
    // becomes {"caption": "x", "from": {"caption": "旧简介"}}.
    fields["from"] = Json::object();
    for (const auto& [k, v] : fields.items())
      if (k != "from") fields["from"][k] = read[k];
    return fields;
  };
  // "elsewhere" is saved first and has to succeed; "mine" follows and gives the error, empty when
  // it is accepted. "stored" is what the draft holds after both.
  struct Case {
    std::string name;
    Json elsewhere, mine;
    std::string error;
    Json stored;  // title, caption, episode
  };
  // A sent field conflicts when the stored value is neither the one read nor the one now sent. In
  // "caption in both" the row holds 别处简介, the reader had 旧简介 and sends 本页简介, so the save is
  // refused and its title is not stored either. When both windows send 同一简介 the row already holds
  // the wanted text and there is no conflict. An edit without "from" makes no such comparison and
  // overwrites.
  for (const auto& c : std::vector<Case>{
           {"title there, caption here", edit({{"title", "别处标题"}}), edit({{"caption", " 本页简介 "}}), "",
            {"别处标题", "本页简介", 3}},
           {"caption there, episode here", edit({{"caption", "别处简介"}}), edit({{"episode", 7}}), "", {"标题d", "别处简介", 7}},
           {"caption in both", edit({{"caption", "别处简介"}}), edit({{"caption", "本页简介"}, {"title", "本页标题"}}), since,
            {"标题d", "别处简介", 3}},
           {"episode in both", edit({{"episode", 5}}), edit({{"episode", 6}}), since, {"标题d", "旧简介", 5}},
           {"the same caption in both", edit({{"caption", "同一简介"}}), edit({{"caption", "同一简介"}}), "",
            {"标题d", "同一简介", 3}},
           {"the older form takes every field sent", edit({{"caption", "别处简介"}}),
            {{"title", "标题d"}, {"caption", "本页简介"}, {"episode", 3}}, "", {"标题d", "本页简介", 3}},
       }) {
    // Saving "d" again puts title, caption and episode back to the values in `read`, so a case
    // does not see what the one before it left behind.
    draft("d", 3, "旧简介");
    call("EditPublishDrafts", test::args(std::vector<std::string>{"d"}, c.elsewhere));
    // This goes through app.call and not call(), because call() expects success and some of these
    // saves must be refused.
    auto out = app.call("EditPublishDrafts", json::encode(test::args(std::vector<std::string>{"d"}, c.mine)));
    EXPECT_EQ(out.ok ? "" : out.error, c.error) << c.name;
    auto d = repo().GetDraft("d");
    ASSERT_TRUE(d && *d);
    // The inner parentheses are needed: the preprocessor would otherwise take the commas between
    // the braces as separators of the macro's arguments. Three values in braces make a JSON array,
    // compared as a whole with the case's.
    EXPECT_EQ((Json{(*d)->title, (*d)->caption, (*d)->episode}), c.stored) << c.name;
  }
  // What was read goes with one draft only.
  EXPECT_EQ(refused("EditPublishDrafts", test::args(std::vector<std::string>{"d", "d"}, edit({{"caption", "x"}}))),
            "请选择草稿；标题和集数需单条编辑");
}

// With no drafts the first number is 1. Afterwards it is the highest stored episode plus one, here
// 7 + 1 = 8; draft_c, saved last with episode 0, does not pull it down.
TEST_F(Publish, NextEpisodeFollowsTheHighestStored) {
  EXPECT_EQ(*repo().NextPublishEpisode(), 1);
  draft("draft_a", 3);
  draft("draft_b", 7);
  draft("draft_c", 0);
  EXPECT_EQ(*repo().NextPublishEpisode(), 8);
}

// Drafts are sorted by episode, those with episode 0 go last, and equal episodes keep the order of
// the request, so draft_2b comes before draft_2 although it was saved later. The sorted list 1,
// 2b, 2, 3, 0 is then dealt to A and B in turn, giving A, B, A, B, A. The account " B " is planned
// without its blanks.
TEST_F(Publish, SplitDealsDraftsOutByEpisodeThenGivenOrder) {
  draft("draft_3", 3);
  draft("draft_0", 0);
  draft("draft_1", 1);
  draft("draft_2", 2);
  draft("draft_2b", 2);
  auto p = repo().PreviewManualPublish(
      request({"draft_3", "draft_0", "draft_2b", "draft_1", "draft_2"}, {{"douyin", "A"}, {"kuaishou", " B "}}, "split"),
      nullptr);
  ASSERT_TRUE(p) << p.error().message();
  std::vector<std::string> got;
  for (auto& t : p->tasks) got.push_back(t.draft_id + "→" + t.account);
  EXPECT_EQ(got, (std::vector<std::string>{"draft_1→A", "draft_2b→B", "draft_2→A", "draft_3→B", "draft_0→A"}));
  EXPECT_EQ(p->token.size(), 64u);
}

TEST_F(Publish, PlanRefusals) {
  std::vector<std::string> ids;
  for (int i = 0; i < 21; ++i) ids.push_back(draft("draft_" + std::to_string(i), i + 1).id);
  std::vector<ManualPublishTarget> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back({"douyin", "号" + std::to_string(i)});
  // Twenty drafts for twelve accounts are exactly the 240 tasks allowed. With all 21 drafts it
  // would be 252, which is refused in mode "each", while "split" makes only 21 tasks of the same
  // request and is accepted.
  std::vector<std::string> twenty(ids.begin(), ids.begin() + 20);

  struct Case {
    ManualPublishRequest req;
    std::string error;
  };
  // Accounts are compared without regard to case, so "Main" and "main" on one platform are
  // duplicates, whereas a platform's id has to be spelled exactly and "Douyin" is refused. An
  // account of 60 characters passes and 61 does not. Control characters are refused both in ASCII,
  // as the tab, and beyond it, as U+0085.
  std::vector<Case> cases = {
      {request({"draft_0"}, {{"douyin", ""}}, "all"), "分发方式无效"},
      {request({}, {{"douyin", ""}}), "请勾选视频并添加发布账号"},
      {request({"draft_0"}, {}), "请勾选视频并添加发布账号"},
      {request(twenty, twelve), ""},
      {request(ids, twelve), "每批最多创建 240 条任务，最多选 12 个账号"},
      {request(ids, twelve, "split"), ""},
      {request({"draft_0"}, {{"douyin", "Main"}, {"douyin", "main"}}), "发布账号重复"},
      {request({"draft_0"}, {{"Douyin", ""}}), "发布平台或账号备注无效"},
      {request({"draft_0"}, {{"douyin", std::string(60, 'a')}}), ""},
      {request({"draft_0"}, {{"douyin", std::string(61, 'a')}}), "发布平台或账号备注无效"},
      {request({"draft_0"}, {{"douyin", "a\tb"}}), "发布平台或账号备注无效"},
      {request({"draft_0"}, {{"douyin", "a\u0085b"}}), "发布平台或账号备注无效"},
      {request({"draft_0", "draft_0"}, {{"douyin", ""}}), "发布草稿重复"},
      {request({"draft_0", "missing"}, {{"douyin", ""}}), "发布草稿已删除或归档，请重新选择"},
  };
  // Thirteen targets for one draft are only 13 tasks, far below 240, so this case shows that the
  // number of accounts has a limit of its own.
  auto thirteen = twelve;
  thirteen.push_back({"channels", ""});
  cases.push_back({request({"draft_0"}, thirteen), "每批最多创建 240 条任务，最多选 12 个账号"});
  // planError only previews and creates no task, so the cases do not influence each other.
  for (const auto& c : cases) EXPECT_EQ(planError(c.req), c.error) << testing::PrintToString(c.req.draft_ids.size());

  ASSERT_TRUE(db->exec("UPDATE publish_drafts SET status = 'archived' WHERE id = 'draft_1'"));
  EXPECT_EQ(planError(request({"draft_1"}, {{"douyin", ""}})), "发布草稿已删除或归档，请重新选择");
}

// A preview yields a token for exactly the plan it showed, and creation needs that token. Creating
// the same plan twice adds nothing: the tasks found from the first time are counted as existing.
TEST_F(Publish, CreationFollowsThePreviewAndNeverDuplicates) {
  for (int i = 1; i <= 5; ++i) draft("draft_" + std::to_string(i), i, "简介");
  auto req = request({"draft_1", "draft_2", "draft_3", "draft_4", "draft_5"}, {{"xiaohongshu", "主号"}});
  auto p = repo().PreviewManualPublish(req, nullptr);
  ASSERT_TRUE(p);
  EXPECT_EQ(repo().CreateManualPublish(req, "", nullptr).error().message(), "请先预览分发");

  // A caption edited after the preview, or another target, changes the plan.
  ASSERT_TRUE(db->exec("UPDATE publish_drafts SET caption = '改了' WHERE id = 'draft_3'"));
  EXPECT_EQ(repo().CreateManualPublish(req, p->token, nullptr).error().message(), "草稿内容已变更，请重新预览分发");
  p = repo().PreviewManualPublish(req, nullptr);
  // The token was just renewed for `req`, so the added target is the only difference and the only
  // reason for this refusal.
  auto wider = req;
  wider.targets.push_back({"douyin", ""});
  EXPECT_EQ(repo().CreateManualPublish(wider, p->token, nullptr).error().message(), "草稿内容已变更，请重新预览分发");

  auto made = repo().CreateManualPublish(req, p->token, nullptr);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->created, 5);
  auto list = repo().ListManualPublishTasks(0, 41);
  ASSERT_TRUE(list);
  std::vector<std::string> order;
  for (auto& t : *list) order.push_back(t.draft_id);
  EXPECT_EQ(order, (std::vector<std::string>{"draft_1", "draft_2", "draft_3", "draft_4", "draft_5"}));
  EXPECT_EQ((*list)[0].account, "主号");
  EXPECT_TRUE((*list)[0].created_at.ends_with("Z")) << (*list)[0].created_at;

  // Again: all existing; the stored texts show even after the draft changed,
  // and the existing tasks' videos are not checked again.
  ASSERT_TRUE(db->exec("UPDATE publish_drafts SET caption = '再改' WHERE id = 'draft_3'"));
  // The check always fails and counts its calls. A preview that succeeds with it therefore proves
  // that no video of an existing task was looked at.
  int checks = 0;
  auto check = [&](const store::ManualPublishTask&) -> Status {
    ++checks;
    return fail("本地视频无法读取：x");
  };
  p = repo().PreviewManualPublish(req, check);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(checks, 0);
  // Index 2 is draft_3. Its task was created when the caption was 改了; the draft now says 再改, yet
  // the plan shows the task's own text. A task id other than 0 marks a planned entry that already
  // exists.
  EXPECT_EQ(p->tasks[2].caption, "改了");
  EXPECT_NE(p->tasks[2].id, 0);
  auto again = repo().CreateManualPublish(req, p->token, nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->created, 0);
  EXPECT_EQ(again->existing, 5);

  // A new target: its task's video is checked, once per video.
  auto more = request({"draft_1"}, {{"xiaohongshu", "主号"}, {"douyin", "a"}, {"channels", "b"}});
  EXPECT_EQ(repo().PreviewManualPublish(more, check).error().message(), "本地视频无法读取：x");
  EXPECT_EQ(checks, 1);
}

// A result may be recorded without a link and completed later. The first record sets the time of
// publishing; the second replaces the link and leaves that time as it was.
TEST_F(Publish, ResultsKeepTheFirstPublishTime) {
  draft("draft_1", 1);
  auto req = request({"draft_1"}, {{"douyin", ""}});
  auto p = repo().PreviewManualPublish(req, nullptr);
  ASSERT_TRUE(repo().CreateManualPublish(req, p->token, nullptr));
  auto task = (*repo().ListManualPublishTasks(0, 1))[0];
  ASSERT_TRUE(repo().RecordManualPublishResult(task.id, ""));
  auto first = *repo().GetManualPublishTask(task.id);
  EXPECT_EQ(first.work_url, "");
  EXPECT_FALSE(first.published_at.empty());
  ASSERT_TRUE(repo().RecordManualPublishResult(task.id, "https://www.douyin.com/video/1"));
  auto second = *repo().GetManualPublishTask(task.id);
  EXPECT_EQ(second.work_url, "https://www.douyin.com/video/1");
  EXPECT_EQ(second.published_at, first.published_at);
  EXPECT_EQ(repo().RecordManualPublishResult(999, "").error().message(), "发布任务不存在");
  EXPECT_EQ(repo().GetManualPublishTask(999).error().message(), "发布任务不存在");
}

// ---- the bound methods, with the real ffprobe ----

fs::path makeAudioOnly(const fs::path& out) {
  // The result is an MP4 with a sound stream and no picture, so it passes a look at its extension
  // and fails when its streams are probed. The path is put in single quotes for the shell and must
  // not contain one itself; its folder must exist, as ffmpeg does not create it.
  std::string cmd = "ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=1 -c:a aac '" + out.string() + "'";
  EXPECT_EQ(test::shell(cmd), 0);
  return out;
}

// Six files are chosen, three of them importable, and the faulty ones neither stop the batch nor
// use up a number. The highest stored episode is 4, so the clips get 5, 6 and 7, although the
// audio-only file lies between the first and the second.
TEST_F(Publish, ImportCopiesCheckedVideosAndNumbersThem) {
  useMedia();
  draft("draft_old", 4);
  fs::path a = makeClip("第一集.mp4");
  fs::path b = makeAudioOnly(dir / "src" / "声音.mp4");
  fs::path c = makeClip("x.MOV");
  fs::path space = makeClip(" .mp4");
  fs::path mkv = writeSource("clip.mkv", "x");
  // The order matters for the checks below: imports and failures are both reported in the order
  // chosen. The last path is not created, and clip.mkv holds a single letter, since its extension
  // is what refuses it.
  shell->answer = {a.string(), b.string(), c.string(), space.string(), mkv.string(), (dir / "missing.mp4").string()};
  Json r = call("ChooseAndImportPublishVideos", Json::array());
  EXPECT_EQ(shell->asked.at(0).title, "选择待发布视频");
  EXPECT_EQ(shell->asked.at(0).filters.at(0).pattern, "*.mp4;*.mov");
  ASSERT_EQ(r["imported"].size(), 3u) << r.dump();
  EXPECT_EQ(r["imported"][0]["title"], "第一集");
  EXPECT_EQ(r["imported"][0]["episode"], 5);
  EXPECT_EQ(r["imported"][1]["episode"], 6);
  EXPECT_TRUE(r["imported"][1]["video_path"].get<std::string>().ends_with(".mov"));
  // The name without its extension would be a single blank, which is no title, so the whole file
  // name is used.
  EXPECT_EQ(r["imported"][2]["title"], " .mp4");
  EXPECT_EQ(r["imported"][0]["duration_ms"], 1000);
  EXPECT_EQ(r["failures"], Json::parse(R"([
    {"file_name":"声音.mp4","reason":"无法读取视频流，请检查文件是否损坏"},
    {"file_name":"clip.mkv","reason":"请选择 MP4 或 MOV 视频"},
    {"file_name":"missing.mp4","reason":"视频文件无法读取"}])"));
  // Only the three copies and the earlier draft's file are there: no temporary files.
  std::set<std::string> files;
  for (auto& e : fs::directory_iterator(root / "exports" / "publish")) files.insert(e.path().filename().string());
  EXPECT_EQ(files.size(), 4u) << testing::PrintToString(files);
  for (auto& f : files) EXPECT_FALSE(f.starts_with(".copy-")) << f;

  // One path repeated 241 times is enough to pass the limit, as the chosen paths are counted, not
  // the different files. The empty answer after it is a dialog closed without a choice and gives
  // two empty lists, not an error.
  shell->answer.assign(241, a.string());
  EXPECT_EQ(refused("ChooseAndImportPublishVideos", Json::array()), "每次最多导入 240 个视频");
  shell->answer.clear();
  EXPECT_EQ(call("ChooseAndImportPublishVideos", Json::array()), Json::parse(R"({"imported":[],"failures":[]})"));

  // At episode 9999 the next import has no number.
  ASSERT_TRUE(db->exec("UPDATE publish_drafts SET episode = 9999 WHERE id = 'draft_old'"));
  shell->answer = {a.string()};
  // The next number would be 9999 + 1 = 10000, beyond the highest episode a draft may have. The
  // video is still imported, with 0 for "no number", and the user can set one.
  EXPECT_EQ(call("ChooseAndImportPublishVideos", Json::array())["imported"][0]["episode"], 0);
}

// A copy made by an import may be named by its draft and by publish tasks. Deleting the draft
// removes the file only when no task needs it, so one of the two drafts here gets a task and the
// other does not.
TEST_F(Publish, DeletingTheLastReferenceRemovesTheCopy) {
  useMedia();
  shell->answer = {makeClip("a.mp4").string(), makeClip("b.mp4").string()};
  Json r = call("ChooseAndImportPublishVideos", Json::array());
  ASSERT_EQ(r["imported"].size(), 2u) << r.dump();
  std::string kept = r["imported"][0]["id"], gone = r["imported"][1]["id"];
  fs::path keptFile = root / r["imported"][0]["video_path"].get<std::string>();
  fs::path goneFile = root / r["imported"][1]["video_path"].get<std::string>();
  // The number of braces decides the shape: {kept} is an array of one id, and the outermost pair
  // around the target makes an array holding one object. With a pair less, "targets" would be the
  // object itself.
  Json req = {{"draft_ids", {kept}}, {"targets", {{{"platform", "douyin"}, {"account", ""}}}}, {"mode", "each"}};
  Json preview = call("PreviewManualPublish", test::args(req));
  EXPECT_EQ(call("CreateManualPublishTasks", test::args(req, preview["token"])), Json::parse(R"({"created":1,"existing":0})"));

  call("DeletePublishDraft", test::args(kept));
  call("DeletePublishDraft", test::args(gone));
  EXPECT_TRUE(fs::exists(keptFile));  // a task still uses it
  EXPECT_FALSE(fs::exists(goneFile));
  EXPECT_EQ(refused("DeletePublishDraft", test::args(gone)), "发布草稿不存在");
  EXPECT_EQ(call("ListPublishDrafts", Json::array()), Json::array());
}

// The test has two halves. The first saves paths through the bound method, which cleans or refuses
// them. The second plants rows that were never cleaned and checks what a delete removes for each
// of them.
TEST_F(Publish, DraftPathsAreStoredCleanAndDeletesRemoveOnlyImportedCopies) {
  useMedia();
  std::string id = newProject("long-video");
  fs::path final = projectDir(id) / "exports" / "final.mp4";
  fs::create_directories(final.parent_path());
  fs::copy_file(makeClip("out.mp4"), final);
  auto drafts = [&] { return count("SELECT COUNT(*) FROM publish_drafts"); };

  // A path that wanders through the copies folder is stored as the file it names,
  // and deleting its draft leaves the project's output alone.
  Json saved = call("SavePublishDraft", test::args(Json{
      {"title", "成片"}, {"video_path", "exports/publish/../../projects/" + id + "/./exports//final.mp4"}}));
  // The two ".." steps undo "exports/publish", and the "." and the doubled slash drop out, which
  // leaves the plain path of the project's clip.
  EXPECT_EQ(saved["video_path"], "projects/" + id + "/exports/final.mp4");
  call("DeletePublishDraft", test::args(saved["id"]));
  EXPECT_TRUE(fs::exists(final));

  fs::path outside = dir / "outside";
  fs::create_directories(outside);
  // The file outside the root is a real, playable clip, and the link inside the root leads to it.
  // The refusals below therefore come from where the path leads and not from what the file
  // contains.
  fs::copy_file(final, outside / "x.mp4");
  fs::create_directory_symlink(outside, root / "elsewhere");
  struct Case {
    std::string path, error;
  };
  // The length 16 is given for the path with a NUL, 10 characters before it, the NUL, and 5 after.
  // Built from the literal alone, the string would end at "projects/a" and the rule on NUL would
  // not be reached.
  for (const Case& c : std::vector<Case>{
           {"../outside/x.mp4", "媒体路径越界"},
           {"exports/publish/../../../outside/x.mp4", "媒体路径越界"},
           {(outside / "x.mp4").string(), "媒体路径必须是非空相对路径"},
           {"projects\\" + id + "\\exports\\final.mp4", "媒体路径不能包含反斜杠"},
           {std::string("projects/a\0b.mp4", 16), "媒体路径不能包含 NUL 字符"},
           {"elsewhere/x.mp4", "媒体路径经符号链接越界"},
       }) {
    EXPECT_EQ(refused("SavePublishDraft", test::args(Json{{"title", "t"}, {"video_path", c.path}})), c.error) << c.path;
  }
  EXPECT_EQ(drafts(), 0);

  // Rows stored before paths were cleaned: a delete follows where the path
  // really leads, and "still used" compares clean spellings. Only the copy
  // the import made for the draft itself goes; any other file in the folder
  // of copies that a draft names is someone else's.
  fs::path publish = root / "exports" / "publish";
  fs::create_directories(publish);
  // The ids are made as the program makes them, because whether a file is named after its own
  // draft's id decides whether it may be removed. `other` is an id that no draft in this test has.
  const std::string a = NewID("draft"), b = NewID("draft"), mine = NewID("draft"), other = NewID("draft");
  for (const auto& name : {a + ".mp4", b + ".mp4", other + ".mp4", std::string("mine.mp4")})
    test::writeFile(publish / name, name);
  fs::create_symlink(final, publish / "link.mp4");
  // The row is written straight into the table, past the cleaning that SavePublishDraft does, so
  // the path stays spelled as given.
  auto legacy = [&](const std::string& draftID, const std::string& path) {
    ASSERT_TRUE(db->exec("INSERT INTO publish_drafts (id, title, video_path) VALUES (?, '旧', ?)", {draftID, path}));
  };
  // Of these six drafts only b loses its file. The first two lead to the project's clip, by ".."
  // and by a symbolic link. The file of a is still named by a task, mine.mp4 does not carry its
  // draft's id, and the last draft names a file under an id that is not its own.
  legacy("draft_up", "exports/publish/../../projects/" + id + "/exports/final.mp4");
  legacy("draft_link", "exports/publish/link.mp4");
  legacy(a, "exports/publish//" + a + ".mp4");
  legacy(b, "exports/publish/./" + b + ".mp4");
  legacy(mine, "exports/publish/mine.mp4");
  legacy(NewID("draft"), "exports/publish/" + other + ".mp4");
  // The task names a's file with one slash while the draft has two, so comparing the raw texts
  // would miss the task and remove a file it still needs.
  ASSERT_TRUE(db->exec("INSERT INTO manual_publish_tasks (draft_id, video_path, file_name, title, drama_name, caption, "
                       "tags, episode, platform, account, account_key) VALUES ('draft_gone', ?, 'a.mp4', 'a', '', "
                       "'', '', 1, 'douyin', '', '')",
                       {"exports/publish/" + a + ".mp4"}));
  // The ids are collected before the first delete, as two of the six drafts would otherwise be
  // hard to name here: one id was generated without being kept, and the rest are spread over the
  // calls above.
  auto ids = db->queryAll<std::string>("SELECT id FROM publish_drafts", {},
                                       [](const store::Row& r) -> Result<std::string> { return r.text(0); });
  ASSERT_TRUE(ids);
  for (const auto& d : *ids) call("DeletePublishDraft", test::args(d));
  EXPECT_TRUE(fs::exists(final));
  EXPECT_TRUE(fs::exists(publish / (a + ".mp4"))) << "a task names the same file";
  EXPECT_FALSE(fs::exists(publish / (b + ".mp4")));
  EXPECT_TRUE(fs::exists(publish / "mine.mp4")) << "a file the import never made";
  EXPECT_TRUE(fs::exists(publish / (other + ".mp4"))) << "another draft's name";
  EXPECT_EQ(drafts(), 0);
}

TEST_F(Publish, ADeleteRemovesNothingThroughALinkAndAFifoIsNoVideo) {
  useMedia();
  std::string id = newProject("long-video");
  fs::path exports = projectDir(id) / "exports";
  fs::create_directories(exports);
  fs::copy_file(makeClip("out.mp4"), exports / "final.mp4");
  // The folder of copies planted as a link into the project's folder.
  fs::create_directories(root / "exports");
  // The path exports/publish/final.mp4 is clean as text and stays inside the root even when the
  // link is followed, so the draft can be saved. The delete is what must not reach through the
  // link.
  fs::create_directory_symlink(exports, root / "exports" / "publish");
  Json saved = call("SavePublishDraft", test::args(Json{{"title", "成片"}, {"video_path", "exports/publish/final.mp4"}}));
  ASSERT_EQ(saved["video_path"], "exports/publish/final.mp4");
  call("DeletePublishDraft", test::args(saved["id"]));
  EXPECT_TRUE(fs::exists(exports / "final.mp4")) << "the project's clip went with the draft";
  EXPECT_EQ(count("SELECT COUNT(*) FROM publish_drafts"), 0);

  // A FIFO chosen as a video is refused by name, not waited on.
  fs::remove(root / "exports" / "publish");
  const fs::path fifo = dir / "管道.mp4";
  // Opening a FIFO for reading blocks until someone opens it for writing, and nobody does here. An
  // import that simply opened the file would hang the test. The name ends in .mp4 so that the
  // extension does not refuse it first.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  shell->answer = {fifo.string()};
  Json r = call("ChooseAndImportPublishVideos", Json::array());
  EXPECT_EQ(r["imported"], Json::array());
  EXPECT_EQ(r["failures"], Json::parse(R"([{"file_name":"管道.mp4","reason":"视频文件无法读取"}])"));
}

// The draft is made on the project's own file, without a copy. Two drafts of one output thus share
// a path, and deleting one leaves the file.
TEST_F(Publish, ProjectOutputsBecomeDraftsOnlyAsMP4) {
  useMedia();
  std::string id = newProject("long-video");
  fs::path clip = makeClip("out.mp4");
  fs::create_directories(projectDir(id) / "exports");
  fs::copy_file(clip, projectDir(id) / "exports" / "final.mp4");
  fs::copy_file(clip, projectDir(id) / "exports" / "final.mov");
  // Both clips are already on disk at this point. The refusal shows that the project's output_path
  // decides, not what lies in its exports folder.
  EXPECT_EQ(refused("AddProjectOutputToPublishDraft", test::args(id)), "项目尚无成片");
  ASSERT_TRUE(db->exec("UPDATE projects SET output_path = ? WHERE id = ?", {"projects/" + id + "/exports/final.mp4", id}));
  Json a = call("AddProjectOutputToPublishDraft", test::args(id));
  Json b = call("AddProjectOutputToPublishDraft", test::args(id));
  EXPECT_EQ(a["video_path"], b["video_path"]);
  EXPECT_NE(a["id"], b["id"]);
  EXPECT_EQ(a["project_id"], id);
  EXPECT_EQ(a["title"], "测试项目");
  call("DeletePublishDraft", test::args(a["id"]));
  EXPECT_TRUE(fs::exists(projectDir(id) / "exports" / "final.mp4"));  // a project's output stays

  ASSERT_TRUE(db->exec("UPDATE projects SET output_path = ? WHERE id = ?", {"projects/" + id + "/exports/final.mov", id}));
  EXPECT_EQ(refused("AddProjectOutputToPublishDraft", test::args(id)), "发布草稿只允许 MP4");
  // The name is acceptable and the content is not, so this reaches the probe, whereas the .mov
  // before it is a real video refused for its format.
  test::writeFile(projectDir(id) / "exports" / "broken.mp4", "not a video");
  ASSERT_TRUE(db->exec("UPDATE projects SET output_path = ? WHERE id = ?", {"projects/" + id + "/exports/broken.mp4", id}));
  EXPECT_EQ(refused("AddProjectOutputToPublishDraft", test::args(id)), "项目成片未通过 ffprobe 校验");
}

TEST_F(Publish, TaskPagesAddressesAndAids) {
  useMedia();
  std::vector<std::string> ids;
  // Counting from 101 keeps every id at three digits, so the ids sort as text in the same order as
  // the episodes.
  for (int i = 1; i <= 41; ++i) ids.push_back(draft("draft_" + std::to_string(100 + i), i).id);
  Json targets = {{{"platform", "douyin"}, {"account", ""}}};
  Json first40 = {{"draft_ids", std::vector<std::string>(ids.begin(), ids.begin() + 40)}, {"targets", targets}, {"mode", "each"}};
  Json p = call("PreviewManualPublish", test::args(first40));
  call("CreateManualPublishTasks", test::args(first40, p["token"]));
  Json page = call("ListManualPublishTasks", test::args(0));
  EXPECT_EQ(page["items"].size(), 40u);
  // Exactly 40 tasks fill one page, and the page must say that nothing follows. A cursor given
  // merely because the page is full would lead to an empty one.
  EXPECT_EQ(page["next_before"], 0);
  EXPECT_FALSE(page["items"][0].contains("video_path"));

  // Forty of the 41 tasks exist by now, so creating this plan adds one. The first page then ends
  // with a cursor, the id of its last item, and the page asked for with it holds the one task
  // left.
  Json all = {{"draft_ids", ids}, {"targets", targets}, {"mode", "each"}};
  p = call("PreviewManualPublish", test::args(all));
  call("CreateManualPublishTasks", test::args(all, p["token"]));
  page = call("ListManualPublishTasks", test::args(0));
  ASSERT_EQ(page["items"].size(), 40u);
  EXPECT_EQ(page["next_before"], page["items"][39]["id"]);
  Json rest = call("ListManualPublishTasks", test::args(page["next_before"]));
  EXPECT_EQ(rest["items"].size(), 1u);
  EXPECT_EQ(rest["next_before"], 0);
  EXPECT_EQ(refused("ListManualPublishTasks", test::args(-1)), "任务记录不可用");

  std::int64_t task = page["items"][0]["id"];
  struct Case {
    std::string address, stored, error;
  };
  std::vector<Case> cases = {
      {"  https://www.douyin.com/video/7  ", "https://www.douyin.com/video/7", ""},
      // The recorded form is its own normal form: blanks and characters outside ASCII are escaped.
      {"https://www.douyin.com/a b #", "https://www.douyin.com/a%20b%20", ""},
      {"https://www.douyin.com/话题", "https://www.douyin.com/%E8%AF%9D%E9%A2%98", ""},
      {"http://www.douyin.com/video/7", "", "作品链接须为有效的 HTTPS 地址"},
      {"https://me@www.douyin.com/", "", "作品链接须为有效的 HTTPS 地址"},
      {"https://www.douyin.com/a\\b", "", "作品链接须为有效的 HTTPS 地址"},
      {"https://www.douyin.com/" + std::string(2049 - 23, 'a'), "", "作品链接须为有效的 HTTPS 地址"},
      // The limit holds for the normal form too: each "{" takes three bytes there.
      {"https://www.douyin.com/" + std::string(700, '{'), "", "作品链接须为有效的 HTTPS 地址"},
      {"", "", ""},
  };
  // An accepted address is read back from the table, because the recorded form may differ from the
  // one typed.
  for (const auto& c : cases) {
    if (c.error.empty()) {
      call("RecordManualPublishResult", test::args(task, c.address));
      auto stored = store::NewPublishRepo(db).GetManualPublishTask(task);
      EXPECT_EQ(stored->work_url, c.stored);
    } else {
      EXPECT_EQ(refused("RecordManualPublishResult", test::args(task, c.address)), c.error) << c.address;
    }
  }

  EXPECT_EQ(call("GetManualPublishPlatforms", Json::array()), Json::parse(R"([{"id":"xiaohongshu","name":"小红书"},
    {"id":"channels","name":"视频号"},{"id":"douyin","name":"抖音"},{"id":"kuaishou","name":"快手"}])"));
  EXPECT_EQ(refused("OpenManualPublishPlatform", test::args("Douyin")), "发布平台不受支持");
  call("OpenManualPublishPlatform", test::args("douyin"));

  // Locating: the folder opens; an emptied video refuses and opens nothing.
  call("LocateManualPublishVideo", test::args(task));
  ASSERT_EQ(shell->opened.size(), 1u);
  auto t = *store::NewPublishRepo(db).GetManualPublishTask(task);
  // The file still exists but has no bytes, so a test for existence alone would not notice. The
  // count of opened folders staying at 1 shows that the refusal came before anything was opened.
  test::writeFile(root / "exports" / "publish" / (t.draft_id + ".mp4"), "");
  EXPECT_EQ(refused("LocateManualPublishVideo", test::args(task)), "本地视频无法读取：" + t.file_name);
  EXPECT_EQ(shell->opened.size(), 1u);
  // ...and a new plan over that video refuses, unless its task exists.
  ASSERT_TRUE(db->exec("DELETE FROM manual_publish_tasks WHERE id = ?", {task}));
  Json one = {{"draft_ids", {t.draft_id}}, {"targets", targets}, {"mode", "each"}};
  EXPECT_EQ(refused("PreviewManualPublish", test::args(one)), "本地视频无法读取：" + t.file_name);

  EXPECT_EQ(refused("SavePublishAccount", test::args(Json::object())), "真实抖音授权已暂停，不能创建本地伪账号");
  EXPECT_EQ(call("ListPublishAccounts", Json::array()), Json::array());
  EXPECT_EQ(refused("PreviewPublishAssignments", test::args("all")), "发布分配模式无效");
  EXPECT_EQ(call("PreviewPublishAssignments", test::args("each")), Json::array());
  // With nothing checked, "each" had no drafts to assign and gave an empty list. A checked draft
  // gives the assignment something to do, and it is refused for want of an account.
  ASSERT_TRUE(db->exec("UPDATE publish_drafts SET checked = 1 WHERE id = 'draft_101'"));
  EXPECT_EQ(refused("PreviewPublishAssignments", test::args("split")), "真实抖音授权已暂停，没有可用发布账号");
}

}  // namespace
}  // namespace tavio

namespace tavio {
namespace {

// A program start over a storage root and a configuration folder, each given
// to the program as a user would.
class StartSweep : public ::testing::Test {
 protected:
  // The two paths go in through the environment, so they must be set before an App starts. Each
  // test builds its own App objects, one after another, to play successive starts of the program
  // over the same folders.
  void SetUp() override {
    dir = test::tempDir("start-sweep");
    root = dir / "storage";
    ::setenv("TAVIO_CLIENT_STORAGE_PATH", root.c_str(), 1);
    useConfig("config");
  }
  // The environment belongs to the whole process. Left set, these values would lead a later test
  // in the same run to this test's folders.
  void TearDown() override {
    ::unsetenv("TAVIO_CLIENT_STORAGE_PATH");
    ::unsetenv("TAVIO_CLIENT_CONFIG_DIR");
  }
  // The database goes with the configuration folder and not with the storage root. Another name
  // therefore gives the next App a new database over the same stored files.
  void useConfig(const std::string& name) { ::setenv("TAVIO_CLIENT_CONFIG_DIR", (dir / name).c_str(), 1); }
  // The result of a call that must succeed.
  static Json ok(app::App& a, std::string_view method, const Json& args) {
    // A failed call is reported and answered with a null Json, and the test goes on, since a
    // function that returns a value cannot use the ASSERT macros.
    auto out = a.call(method, json::encode(args));
    EXPECT_TRUE(out.ok) << method << ": " << out.error;
    auto parsed = out.ok ? json::parse(out.result) : Result<Json>(Json());
    return parsed ? *parsed : Json();
  }
  static std::string newProject(app::App& a) {
    Json p = {{"category", "long-video"}, {"title", "项目"}, {"duration", "60s"}};
    return ok(a, "CreateProject", Json::array({p})).value("id", "");
  }
  // The files are dated back because a sweep considers the age of what it finds, and one written
  // this instant could be passed over. Their content, the 5 bytes of "bytes", is what the marks
  // made by markFor are compared with.
  static void plant(const std::vector<fs::path>& files) {
    for (const auto& p : files) {
      test::writeFile(p, "bytes");
      fs::last_write_time(p, earlier());
    }
  }
  // The mark an import makes before the file `name` in dir takes its name,
  // recording `whole` as the finished file's bytes.
  static fs::path markFor(const fs::path& dir, const std::string& name, std::string_view whole) {
    // The mark records the size and the SHA-256 of `whole`, whether or not the file itself holds
    // that. A caller can thus describe a finished file that differs from the one planted. It names
    // no owning database, unlike the marks in the next test.
    fs::create_directories(dir);
    auto mark = files::markPlacing(dir, name, {whole.size(), crypto::sha256Hex(whole)});
    EXPECT_TRUE(mark) << mark.error().message();
    fs::last_write_time(*mark, earlier());
    return *mark;
  }
  static fs::file_time_type earlier() { return fs::file_time_type::clock::now() - std::chrono::minutes(1); }
  fs::path dir, root;
};

// What a killed import marked as in flight goes at the next start, with the
// imports' temporary files; a file under a final name without its import's
// mark, and anything in the folder of a project the database does not know,
// stays. In a project's own folder a marked copy no row names goes, whole or
// not. In the shared folder of publish copies a mark that records the
// finished file (the import's row may be in a newer copy of the database
// than this one) removes only a file that is not that file; marks without a
// record, as an earlier version made them, remove the file their database
// does not name.
TEST_F(StartSweep, AStartRemovesWhatAKilledImportMarkedAndNothingElse) {
  // The first App creates the database and a project it knows. It is shut down before any file is
  // planted, so that the leftovers are met by a new start, as after a kill.
  std::string project;
  {
    app::App first;
    first.startup(Context::background());
    ASSERT_TRUE(first.work());
    // If the program used another root, the planted files would lie where no sweep looks and the
    // checks on the kept ones would pass for nothing.
    ASSERT_EQ(first.work()->StorageRoot(), root.string());
    project = newProject(first);
    first.shutdown();
  }
  ASSERT_FALSE(project.empty());
  // No project "p1" was created, so its folder is one the database does not know. The same kinds
  // of files are put there as in the known project's folder, and there they must all stay.
  const fs::path assets = root / "projects" / project / "assets", stranger = root / "projects" / "p1" / "assets",
                 publish = root / "exports" / "publish";
  const std::string halfAsset = NewID("asset") + ".png", halfDraft = NewID("draft") + ".mp4",
                    strangerAsset = NewID("asset") + ".png";
  // The marks listed here get the text "bytes" from plant, not a record of size and digest. They
  // stand for the marks without a record, whose files go when no row names them.
  std::vector<fs::path> left = {assets / ".import-a1b2c",
                                assets / (".placing-" + halfAsset),
                                assets / halfAsset,
                                assets / (".placing-" + NewID("asset") + ".png"),  // its file never came
                                publish / ".copy-a1b2c",
                                publish / (".placing-" + halfDraft),
                                publish / halfDraft};
  // Beside the marks that record the finished files: the finished files
  // (a publish copy kept, a project's asset removed), and files that are
  // not them (removed).
  const std::string finishedAsset = NewID("asset") + ".png", finishedDraft = NewID("draft") + ".mp4",
                    otherAsset = NewID("asset") + ".png", otherDraft = NewID("draft") + ".mov";
  // The planted files hold "bytes". The record made from "bytez" has the same length of 5, so only
  // the digest tells them apart, while "bytes and more" already differs in length, 14 against 5.
  const std::vector<fs::path> recordedMarks = {
      markFor(assets, finishedAsset, "bytes"), markFor(publish, finishedDraft, "bytes"),
      markFor(assets, otherAsset, "bytez"), markFor(publish, otherDraft, "bytes and more")};
  left.insert(left.end(), recordedMarks.begin(), recordedMarks.end());
  // The finished asset is removed although it matches its record, because in a project's folder
  // the missing row decides. The finished publish copy is in `kept` instead; only its mark goes.
  left.insert(left.end(), {assets / otherAsset, publish / otherDraft, assets / finishedAsset});
  // Each of these lacks one thing a removal needs: a mark, a name in the form the import gives, or
  // a place in a folder the sweep answers for. The temporary name .copy-a1b2c, for one, is removed
  // in the publish folder and stays directly under the root.
  const std::vector<fs::path> kept = {assets / "说明.txt",
                                      assets / "asset_notes.png",
                                      assets / (NewID("asset") + ".png"),
                                      stranger / ".import-a1b2c",
                                      stranger / (".placing-" + strangerAsset),
                                      stranger / strangerAsset,
                                      stranger / (NewID("asset") + ".mp4"),
                                      stranger / (NewID("asset") + ".mp4.deleting-" + NewID("asset")),
                                      publish / "备用.mp4",
                                      publish / (NewID("draft") + ".mp4"),
                                      root / "temp" / (NewID("asset") + ".png"),
                                      root / ".copy-a1b2c",
                                      publish / finishedDraft};
  // Files that exist are skipped because `left` also contains the marks markFor wrote. Planting
  // over them would replace their records with the text "bytes".
  for (const auto& p : left)
    if (!fs::exists(p)) plant({p});
  plant(kept);

  app::App second;
  second.startup(Context::background());
  // The checks come directly after startup, so they also require that the sweep is finished when
  // startup returns.
  for (const auto& p : left) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  second.shutdown();
}

// Two homes may share a storage root: a whole publish copy that a killed
// import of this database marked, and that no draft names, goes at the next
// start; the same left by another database's import stays for that one.
TEST_F(StartSweep, AStartRemovesItsOwnUnnamedPublishCopyAndNeverAnothers) {
  std::string self;
  {
    app::App first;
    first.startup(Context::background());
    ASSERT_TRUE(first.db);
    auto mark = store::databaseMark(*first.db);
    ASSERT_TRUE(mark) << mark.error().message();
    // This is the identity that the first App's database keeps. The second App opens the same
    // database, so marks carrying this value are its own.
    self = *mark;
    first.shutdown();
  }
  const fs::path publish = root / "exports" / "publish";
  fs::create_directories(publish);
  // Both copies are whole and match their records of 5 bytes and digest, and neither has a draft.
  // The owner given as the third value is the one thing in which the two cases differ.
  auto leave = [&](const std::string& owner) {
    const std::string name = NewID("draft") + ".mp4";
    plant({publish / name});
    auto mark = files::markPlacing(publish, name, {5, crypto::sha256Hex("bytes"), owner});
    EXPECT_TRUE(mark) << mark.error().message();
    fs::last_write_time(*mark, earlier());
    return std::pair{publish / name, *mark};
  };
  const auto mine = leave(self), theirs = leave(std::string(32, 'f'));

  app::App second;
  second.startup(Context::background());
  EXPECT_FALSE(fs::exists(mine.first));
  EXPECT_FALSE(fs::exists(mine.second));
  EXPECT_TRUE(fs::exists(theirs.first));
  EXPECT_TRUE(fs::exists(theirs.second)) << "the mark is the other database's to settle";
  second.shutdown();
}

// The same storage under a configuration folder that was reset, lost or is
// another installation's: its new database knows none of the projects, assets
// and publish copies, and the start removes none of them; back under the first
// configuration everything is there as before.
TEST_F(StartSweep, AStartWithAnotherDatabaseKeepsTheImportedFiles) {
  // The tools are asked for before anything is built: ffmpeg makes the clip and the import probes
  // it with ffprobe.
  test::requireTool("ffmpeg");
  test::requireTool("ffprobe");
  const fs::path clip = dir / "src" / "第一集.mp4";
  fs::create_directories(clip.parent_path());
  ASSERT_EQ(test::shell("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=10 -t 1 -c:v libx264 "
                        "-preset ultrafast -pix_fmt yuv420p '" + clip.string() + "'"),
            0);
  // The list is declared outside the block because the paths are needed after the first App is
  // gone. The block makes sure that it is, before another App starts over the same storage.
  std::vector<fs::path> imported;
  {
    app::App first;
    first.startup(Context::background());
    ASSERT_TRUE(first.work());
    // The scripted shell answers the file dialog of the publish import. The asset import needs no
    // dialog, as it is given the path.
    auto shell = std::make_shared<test::ScriptedShell>();
    shell->answer = {clip.string()};
    first.shell = shell;
    const std::string project = newProject(first);
    Json asset = ok(first, "ImportAssetPath", Json::array({project, "storyboard-video", clip.string()}));
    Json drafts = ok(first, "ChooseAndImportPublishVideos", Json::array());
    ASSERT_EQ(drafts["imported"].size(), 1u) << drafts.dump();
    // Should a path be missing from an answer, the empty default leaves the root itself, which is
    // a folder. The check for a regular file after the block then fails.
    imported = {root / asset.value("path", ""), root / drafts["imported"][0].value("video_path", "")};
    first.shutdown();
  }
  for (const auto& p : imported) ASSERT_TRUE(fs::is_regular_file(p)) << p;
  // Old enough for any sweep to look at them.
  for (const auto& p : imported) fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(1));

  useConfig("config-after-reset");
  {
    app::App other;
    other.startup(Context::background());
    ASSERT_TRUE(other.work());
    // The new database must be working on the same storage root. Otherwise the files would survive
    // simply because nobody looked at them.
    ASSERT_EQ(other.work()->StorageRoot(), root.string());
    other.shutdown();
  }
  for (const auto& p : imported) EXPECT_TRUE(fs::is_regular_file(p)) << "lost at a start over another database: " << p;

  useConfig("config");
  app::App again;
  again.startup(Context::background());
  for (const auto& p : imported) EXPECT_TRUE(fs::is_regular_file(p)) << p;
  // The draft's row is back with the first database, so both the file and the record of it have
  // outlasted the start in between.
  EXPECT_EQ(ok(again, "ListPublishDrafts", Json::array()).size(), 1u);
  again.shutdown();
}

}  // namespace
}  // namespace tavio
