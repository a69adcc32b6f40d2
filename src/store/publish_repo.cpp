/*
 * Stores publish drafts and the manual publish tasks made from them, and turns both to and from
 * the page's JSON. A draft is saved, edited and read by id; a set of drafts and a set of accounts
 * then go through buildManualPublishPreview, which plans one task per pairing and hashes the plan
 * into a token. CreateManualPublish needs that token: it builds the plan again inside its own
 * transaction and inserts only if the hash still matches. Preview, creation and the duplicate
 * check share lowerText as the account key, so all three must keep folding case alike.
 */
#include "store/publish_repo.h"

#include <algorithm>
#include <locale>
#include <set>

#include "core/crypto.h"
#include "core/format.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/timefmt.h"
#include "core/utf8.h"
#include "store/record_change.h"

namespace tavio::store {

namespace {

// The order is a contract with scanDraft, which reads by position: a column added in the middle
// shifts every index after it.
constexpr std::string_view kDraftColumns =
    "id, title, project_id, source_project_id, video_path, file_name, drama_name, caption, tags, episode, "
    "status, checked, selected, duration_ms, created_at, updated_at";
// Read by position in scanManualTask. account_key is left out because it serves lookups only; the
// account as typed is what readers get.
constexpr std::string_view kTaskColumns =
    "id, draft_id, video_path, file_name, title, drama_name, caption, tags, episode, platform, account, "
    "work_url, created_at, published_at";

bool blank(std::string_view s) { return utf8::trimSpace(s).empty(); }

// Splits at either kind of slash, so paths written on Windows work too: "a\b/c.mp4" gives "c.mp4".
// A path that ends in a slash gives an empty name.
std::string lastElement(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Result<PublishDraft> scanDraft(const Row& r) {
  PublishDraft d;
  d.id = r.text(0);
  d.title = r.text(1);
  d.project_id = r.text(2);
  d.source_project_id = r.text(3);
  d.video_path = r.text(4);
  d.file_name = r.text(5);
  d.drama_name = r.text(6);
  d.caption = r.text(7);
  d.tags = r.text(8);
  d.episode = r.integer(9);
  d.status = r.text(10);
  d.checked = r.flag(11);
  d.selected = r.flag(12);
  d.duration_ms = r.int64(13);
  d.created_at = timefmt::dbToRFC3339(r.text(14));
  d.updated_at = timefmt::dbToRFC3339(r.text(15));
  // A row stored without a file name still shows one, taken from its path. Only the returned
  // record is filled, not the row.
  if (d.file_name.empty()) d.file_name = lastElement(d.video_path);
  return d;
}

Result<ManualPublishTask> scanManualTask(const Row& r) {
  ManualPublishTask t;
  t.id = r.int64(0);
  t.draft_id = r.text(1);
  t.video_path = r.text(2);
  t.file_name = r.text(3);
  t.title = r.text(4);
  t.drama_name = r.text(5);
  t.caption = r.text(6);
  t.tags = r.text(7);
  t.episode = r.integer(8);
  t.platform = r.text(9);
  t.account = r.text(10);
  t.work_url = r.text(11);
  // Both times are passed on as stored, without the conversion scanDraft does. An empty
  // published_at means that no result has been recorded yet.
  t.created_at = r.text(12);
  t.published_at = r.text(13);
  return t;
}

// Takes a Querier so that the same read serves the plain connection and an open transaction. A
// missing row is an empty optional, not an error; callers choose the message.
Result<std::optional<PublishDraft>> readDraft(Querier& q, std::string_view id) {
  std::optional<PublishDraft> out;
  TRY_STATUS(q.query(format("SELECT %s FROM publish_drafts WHERE id = ?", kDraftColumns), {id},
                     [&](const Row& r) -> Status {
                       TRY(auto d, scanDraft(r));
                       out = std::move(d);
                       return {};
                     }));
  return out;
}

// Lower case for the account key: letters of every script that has case.
std::string lowerText(std::string_view s) {
  // Built once, on first use, and kept for the life of the process. Where the system lacks this
  // locale the constructor throws, the pointer stays null and only A to Z are folded below.
  static const std::locale* loc = [] () -> const std::locale* {
    try {
      return new std::locale("C.UTF-8");
    } catch (...) {
      return nullptr;
    }
  }();
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // The loop has no step of its own: decode moves i past the character it reads.
    char32_t cp = utf8::decode(s, i);
    // ASCII is folded by hand, so it comes out the same whether or not the locale could be loaded.
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
      continue;
    }
    if (loc) cp = static_cast<char32_t>(std::use_facet<std::ctype<wchar_t>>(*loc).tolower(static_cast<wchar_t>(cp)));
    utf8::append(out, cp);
  }
  return out;
}

// True for U+0000 to U+001F, and for U+007F to U+009F. Tab and line break fall in the first range,
// so an account note must be a single line.
bool hasControl(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp = utf8::decode(s, i);
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
  }
  return false;
}

// The token text of one planned task: fixed key order, and the characters
// that HTML or script parsers treat specially escaped.
std::string tokenLine(const ManualPublishTask& t) {
  // The page record of a task has exactly the token's keys, in its order.
  std::string enc = json::encode(toJson(t)), out;
  // A little room for escapes, each of which turns one or three bytes into six; the string grows
  // by itself if there are more.
  out.reserve(enc.size() + 16);
  // Outside strings the encoder writes none of these characters.
  for (size_t i = 0; i < enc.size(); ++i) {
    char c = enc[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xE2' && i + 2 < enc.size() && enc[i + 1] == '\x80' && (enc[i + 2] == '\xA8' || enc[i + 2] == '\xA9')) {
      // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9. Adding 2 here, plus the loop's own
      // step, passes all three bytes.
      out += enc[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  // Ends each task's text, so the boundary between two tasks is part of what gets hashed.
  out += '\n';
  return out;
}

}  // namespace

// Also the list of accepted platforms: buildManualPublishPreview refuses a target whose platform
// is not an id in this table.
const std::vector<ManualPublishPlatform>& manualPublishPlatforms() {
  static const std::vector<ManualPublishPlatform> table = {
      {"xiaohongshu", "小红书", "https://creator.xiaohongshu.com/"},
      {"channels", "视频号", "https://channels.weixin.qq.com/"},
      {"douyin", "抖音", "https://creator.douyin.com/"},
      {"kuaishou", "快手", "https://cp.kuaishou.com/"},
  };
  return table;
}

// ---- drafts ----

Status PublishRepo::SaveDraft(PublishDraft& d) {
  // Inserts a draft or, if the id exists, updates it. On an update the project ids, video path,
  // file name and duration stay as first stored; only the descriptive fields, status and flags
  // follow `d`. A blank status is set to "draft" in the caller's object too, but the database's
  // times are not read back into it.
  if (blank(d.id) || blank(d.title) || blank(d.video_path)) return fail("发布草稿缺少必填字段");
  if (d.status.empty()) d.status = "draft";
  if (d.status != "draft" && d.status != "ready" && d.status != "archived") return fail("发布草稿状态无效");
  if (d.duration_ms < 0) return fail("视频时长不能为负数");
  auto r = db_->exec(
      "INSERT INTO publish_drafts (id, title, project_id, source_project_id, video_path, file_name, drama_name, "
      "caption, tags, episode, status, checked, selected, duration_ms) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?) "
      "ON CONFLICT(id) DO UPDATE SET title = excluded.title, drama_name = excluded.drama_name, "
      "caption = excluded.caption, tags = excluded.tags, episode = excluded.episode, status = excluded.status, "
      "checked = excluded.checked, selected = excluded.selected, updated_at = CURRENT_TIMESTAMP",
      {d.id, d.title, nullIfEmpty(d.project_id), nullIfEmpty(d.source_project_id), d.video_path, d.file_name,
       d.drama_name, d.caption, d.tags, d.episode, d.status, d.checked, d.selected, d.duration_ms});
  if (!r) return fail(r.error());
  return {};
}

Result<std::vector<PublishDraft>> PublishRepo::ListDrafts() {
  return db_->queryAll<PublishDraft>(format("SELECT %s FROM publish_drafts ORDER BY created_at, id", kDraftColumns),
                                     {}, scanDraft);
}

Result<std::optional<PublishDraft>> PublishRepo::GetDraft(std::string_view id) { return readDraft(*db_, id); }

Status PublishRepo::DeleteDraft(std::string_view id) {
  // A delete that hits no row is reported as "draft not found" rather than passing silently.
  return requireChanged(db_->exec("DELETE FROM publish_drafts WHERE id = ?", {id}), MsgDraftNotFound);
}

namespace {

// The edit's fields that `from` names put onto the draft as stored, the
// others left out (the draft keeps them as stored).
Status putOntoStored(Tx& tx, std::string_view id, const PublishDraftEdit& from, PublishDraftEdit& e) {
  // Read in the transaction that will also do the update, so the values merged here are the ones
  // the update replaces.
  TRY(auto stored, readDraft(tx, id));
  if (!stored) return fail(std::string(MsgDraftNotFound));
  std::vector<std::string> gone;
  // Weighs three values of one field: what is stored now, what the page had read, and what it
  // sends. The answer of putChange takes the place of the sent value, and its refusal ends the
  // whole edit.
  auto put = [&]<class T>(std::optional<T> PublishDraftEdit::* field, const T& now) -> Status {
    std::optional<T>& sent = e.*field;
    const std::optional<T>& read = from.*field;
    // A reset field reaches the UPDATE as NULL, and COALESCE then keeps the stored value.
    if (!read || !sent) {
      sent.reset();
      return {};
    }
    Json was(*read);
    // EditDrafts has already trimmed the sent text, so the read text is trimmed as well. Otherwise
    // a stored "A " sent back as "A" would look like a change by the user.
    if constexpr (std::is_same_v<T, std::string>) was = utf8::trim(*read);
    TRY(Json v, putChange(Json(now), was, Json(*sent), gone));
    sent = v.template get<T>();
    return {};
  };
  TRY_STATUS(put(&PublishDraftEdit::title, stored->title));
  TRY_STATUS(put(&PublishDraftEdit::drama_name, stored->drama_name));
  TRY_STATUS(put(&PublishDraftEdit::caption, stored->caption));
  TRY_STATUS(put(&PublishDraftEdit::tags, stored->tags));
  return put(&PublishDraftEdit::episode, stored->episode);
}

}  // namespace

Status PublishRepo::EditDrafts(const std::vector<std::string>& ids, const PublishDraftEdit& edit) {
  // Drama name, caption and tags may be set on many drafts at once. Title and episode belong to
  // one video, and `from` describes what was read of one draft, so each of these needs exactly one
  // id.
  if (ids.empty() || ids.size() > static_cast<size_t>(kPublishBatchLimit) ||
      ((edit.title || edit.episode || edit.from) && ids.size() != 1))
    return fail("请选择草稿；标题和集数需单条编辑");
  PublishDraftEdit e = edit;
  struct Limit {
    std::optional<std::string>* field;
    size_t max;
    const char* label;
  };
  // The pointers lead into the copy `e`, so trimming here changes the values that are written
  // later. A length is checked after trimming, and an absent field is passed over.
  for (const Limit& l : {Limit{&e.title, 200, "标题"}, Limit{&e.drama_name, 100, "剧名"},
                         Limit{&e.caption, 2000, "简介"}, Limit{&e.tags, 500, "话题"}}) {
    if (!*l.field) continue;
    **l.field = utf8::trim(**l.field);
    if (utf8::count(**l.field) > l.max) return fail(format("%s最多 %d 字", l.label, static_cast<int>(l.max)));
  }
  // Only the title must not be emptied. An empty drama name, caption or tags text is a real value,
  // not NULL, so it clears the stored one.
  if (e.title && e.title->empty()) return fail("标题不能为空");
  // 0 is let through as "no episode"; the planner sorts such drafts last.
  if (e.episode && (*e.episode < 0 || *e.episode > 9999)) return fail("集数须为 1 至 9999，或留空");
  // One transaction for the whole batch: if the third of five ids is missing, the two edits
  // already made are not kept.
  return withTx(*db_, [&](Tx& tx) -> Status {
    // `from` is only accepted with a single id, so the front one is the draft it was read from.
    if (e.from) TRY_STATUS(putOntoStored(tx, ids.front(), *e.from, e));
    for (const auto& id : ids) {
      // An absent field is bound as NULL and leaves its column alone, so one statement serves
      // every mix of fields.
      TRY_STATUS(requireChanged(
          tx.exec("UPDATE publish_drafts SET title = COALESCE(?, title), drama_name = COALESCE(?, drama_name), "
                  "caption = COALESCE(?, caption), tags = COALESCE(?, tags), episode = COALESCE(?, episode), "
                  "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                  {Param(e.title), Param(e.drama_name), Param(e.caption), Param(e.tags), Param(e.episode), id}),
          MsgDraftNotFound));
    }
    return {};
  });
}

Result<int> PublishRepo::NextPublishEpisode() {
  // Drafts of any status count, and gaps are not filled: episodes 1, 2 and 7 give 8. With no
  // drafts COALESCE yields 0 and the answer is 1.
  TRY(auto maxEp, db_->queryInt("SELECT COALESCE(MAX(episode), 0) FROM publish_drafts"));
  return static_cast<int>(maxEp) + 1;
}

Result<bool> PublishRepo::PublishVideoReferenced(std::string_view videoPath) {
  return PublishPathReferenced(*db_, videoPath);
}

// Tells whether a draft or a task uses the video. Tasks are searched as well because they hold
// their own copy of the path. The comparison needs paths::clean, so it happens here row by row and
// not in SQL.
Result<bool> PublishPathReferenced(Querier& q, std::string_view videoPath) {
  // Rows written before paths were cleaned on the way in may spell the same
  // file differently ("a//b", "a/./b"): compare the clean spellings.
  const std::string wanted = paths::clean(videoPath);
  bool found = false;
  TRY_STATUS(q.query("SELECT video_path FROM manual_publish_tasks UNION ALL SELECT video_path FROM publish_drafts", {},
                     [&](const Row& r) -> Status {
                       if (!found && paths::clean(r.text(0)) == wanted) found = true;
                       return {};
                     }));
  return found;
}

// ---- manual publishing ----

Result<ManualPublishPreview> buildManualPublishPreview(Querier& q, const ManualPublishRequest& req,
                                                       const ManualVideoCheck& check) {
  // Plans the tasks without writing them. The order of steps matters: targets are normalized,
  // drafts are loaded and sorted, tasks are paired, the token is taken, and only then are tasks
  // that already exist swapped in.
  if (req.mode != "each" && req.mode != "split") return fail("分发方式无效");
  if (req.draft_ids.empty() || req.targets.empty()) return fail("请勾选视频并添加发布账号");
  const size_t nd = req.draft_ids.size(), nt = req.targets.size();
  // Mode "each" makes nd * nt tasks, while "split" makes one per draft and is covered by the first
  // bound. With the limit of 240, 20 drafts to 12 accounts pass and 21 drafts (252 tasks) do not.
  // Both counts are bounded before they are multiplied, so the product cannot overflow.
  if (nd > static_cast<size_t>(kPublishBatchLimit) || nt > static_cast<size_t>(kPublishTargetLimit) ||
      (req.mode == "each" && nd * nt > static_cast<size_t>(kPublishBatchLimit)))
    return fail("每批最多创建 240 条任务，最多选 12 个账号");

  std::vector<ManualPublishTarget> targets = req.targets;
  std::set<std::pair<std::string, std::string>> seenTargets;
  for (auto& t : targets) {
    // Trimmed before the length and duplicate checks, and the trimmed text is what ends up in the
    // task. An empty account is accepted.
    t.account = utf8::trim(t.account);
    const auto& table = manualPublishPlatforms();
    bool known = std::any_of(table.begin(), table.end(), [&](const auto& p) { return p.id == t.platform; });
    if (!known || utf8::count(t.account) > 60 || hasControl(t.account)) return fail("发布平台或账号备注无效");
    // Compared by the folded name, as in the database lookup: "Shop" and "shop" on one platform
    // are the same account, but the same name on two platforms is not.
    if (!seenTargets.insert({t.platform, lowerText(t.account)}).second) return fail("发布账号重复");
  }

  std::set<std::string> seenDrafts;
  std::vector<PublishDraft> drafts;
  for (const auto& id : req.draft_ids) {
    if (!seenDrafts.insert(id).second) return fail("发布草稿重复");
    TRY(auto d, readDraft(q, id));
    // Drafts are read afresh by id, so one removed or archived since the page loaded stops the
    // whole plan instead of being dropped quietly.
    if (!d || d->status == "archived") return fail("发布草稿已删除或归档，请重新选择");
    drafts.push_back(std::move(*d));
  }
  // Orders by episode, with drafts below 1 moved to the end: 3, 0, 1 becomes 1, 3, 0. The sort is
  // stable, so equal episodes keep the order of the request.
  std::stable_sort(drafts.begin(), drafts.end(), [](const PublishDraft& a, const PublishDraft& b) {
    auto key = [](int ep) { return ep >= 1 ? ep : 1 << 30; };
    return key(a.episode) < key(b.episode);
  });

  ManualPublishPreview out;
  for (size_t m = 0; m < drafts.size(); ++m) {
    for (size_t t = 0; t < targets.size(); ++t) {
      // Deals the sorted drafts out in turn: with two targets, drafts 0, 2 and 4 go to the first
      // and drafts 1 and 3 to the second.
      if (req.mode == "split" && t != m % targets.size()) continue;
      const auto& d = drafts[m];
      ManualPublishTask task;
      task.draft_id = d.id;
      task.video_path = d.video_path;
      task.file_name = d.file_name;
      task.title = d.title;
      task.drama_name = d.drama_name;
      task.caption = d.caption;
      task.tags = d.tags;
      task.episode = d.episode;
      task.platform = targets[t].platform;
      task.account = targets[t].account;
      out.tasks.push_back(std::move(task));
    }
  }

  // Must come before the lookup below. Stored rows carry ids, times and work links, so hashing
  // them would change the token as soon as a task was created or published. Taken here, it depends
  // on draft text, targets, mode and order alone.
  crypto::Sha256 h;
  for (const auto& t : out.tasks) h.update(tokenLine(t));
  out.token = h.finalHex();

  std::set<std::string> checkedVideos;
  for (auto& t : out.tasks) {
    std::optional<ManualPublishTask> stored;
    TRY_STATUS(q.query(format("SELECT %s FROM manual_publish_tasks WHERE draft_id = ? AND platform = ? AND "
                              "account_key = ?",
                              kTaskColumns),
                       {t.draft_id, t.platform, lowerText(t.account)}, [&](const Row& r) -> Status {
                         TRY(auto s, scanManualTask(r));
                         stored = std::move(s);
                         return {};
                       }));
    if (stored) {
      // Takes the planned task's place in the list, so the preview shows the text as it was when
      // the task was created, even if the draft has been edited since.
      t = std::move(*stored);
      continue;
    }
    // Runs only for tasks still to be created, and once per video path: a video going to 12
    // accounts is checked once. An empty `check` skips this step, and a failure ends the whole
    // preview.
    if (check && checkedVideos.insert(t.video_path).second) TRY_STATUS(check(t));
  }
  return out;
}

Result<ManualPublishPreview> PublishRepo::PreviewManualPublish(const ManualPublishRequest& req,
                                                               const ManualVideoCheck& check) {
  ManualPublishPreview out;
  // Drafts and existing tasks are read in one transaction, so the preview reflects a single state
  // of the database.
  TRY_STATUS(withTx(*db_, [&](Tx& tx) -> Status {
    TRY(auto p, buildManualPublishPreview(tx, req, check));
    out = std::move(p);
    return {};
  }));
  return out;
}

Result<ManualPublishResult> PublishRepo::CreateManualPublish(const ManualPublishRequest& req, std::string_view token,
                                                             const ManualVideoCheck& check) {
  if (token.empty()) return fail("请先预览分发");
  ManualPublishResult res;
  Status st = withTx(*db_, [&](Tx& tx) -> Status {
    TRY(auto plan, buildManualPublishPreview(tx, req, check));
    // The plan was just rebuilt from the stored drafts, so a title edited after the preview gives
    // another hash and is refused before anything is inserted.
    if (plan.token != token) return fail("草稿内容已变更，请重新预览分发");
    // Inserted back to front because the list is read by id descending: a plan A, B, C is stored
    // as C, B, A and then listed as A, B, C.
    for (auto it = plan.tasks.rbegin(); it != plan.tasks.rend(); ++it) {
      // A nonzero id marks a task that the planner found in the table. It is counted and left
      // untouched, so sending the same request twice adds no second copy.
      if (it->id != 0) {
        ++res.existing;
        continue;
      }
      auto r = tx.exec(
          "INSERT INTO manual_publish_tasks (draft_id, video_path, file_name, title, drama_name, caption, tags, "
          "episode, platform, account, account_key) VALUES (?,?,?,?,?,?,?,?,?,?,?)",
          {it->draft_id, it->video_path, it->file_name, it->title, it->drama_name, it->caption, it->tags,
           it->episode, it->platform, it->account, lowerText(it->account)});
      if (!r) return fail(r.error());
      ++res.created;
    }
    return {};
  });
  // The counters may already have moved when an insert fails, so only the error is returned and
  // they are dropped.
  if (!st) return fail(st.error());
  return res;
}

Result<std::vector<ManualPublishTask>> PublishRepo::ListManualPublishTasks(std::int64_t before, int limit) {
  // Pages by id, not by offset: the caller passes the smallest id it has, and tasks added
  // meanwhile do not shift the next page. Zero or a negative `before` starts from the newest.
  if (before > 0)
    return db_->queryAll<ManualPublishTask>(
        format("SELECT %s FROM manual_publish_tasks WHERE id < ? ORDER BY id DESC LIMIT ?", kTaskColumns),
        {before, limit}, scanManualTask);
  return db_->queryAll<ManualPublishTask>(
      format("SELECT %s FROM manual_publish_tasks ORDER BY id DESC LIMIT ?", kTaskColumns), {limit},
      scanManualTask);
}

Result<ManualPublishTask> PublishRepo::GetManualPublishTask(std::int64_t id) {
  std::optional<ManualPublishTask> t;
  TRY_STATUS(db_->query(format("SELECT %s FROM manual_publish_tasks WHERE id = ?", kTaskColumns), {id},
                        [&](const Row& r) -> Status {
                          TRY(auto s, scanManualTask(r));
                          t = std::move(s);
                          return {};
                        }));
  // A missing task is an error here, unlike GetDraft, which answers with an empty optional.
  if (!t) return fail(std::string(MsgPublishTaskNotFound));
  return *t;
}

Status PublishRepo::RecordManualPublishResult(std::int64_t id, std::string_view workURL) {
  // Can be repeated to correct the link: the new URL replaces the old one, while published_at is
  // set only the first time, when it is still empty.
  return requireChanged(
      db_->exec("UPDATE manual_publish_tasks SET work_url = ?, published_at = CASE WHEN published_at = '' THEN "
                "strftime('%Y-%m-%dT%H:%M:%fZ','now') ELSE published_at END WHERE id = ?",
                {workURL, id}),
      MsgPublishTaskNotFound);
}

// ---- JSON ----

Json toJson(const PublishDraft& d) {
  return Json{{"id", d.id},
              {"title", d.title},
              {"project_id", d.project_id},
              {"source_project_id", d.source_project_id},
              {"video_path", d.video_path},
              {"file_name", d.file_name},
              {"drama_name", d.drama_name},
              {"caption", d.caption},
              {"tags", d.tags},
              {"episode", d.episode},
              {"status", d.status},
              {"checked", d.checked},
              {"selected", d.selected},
              {"duration_ms", d.duration_ms},
              {"created_at", d.created_at},
              {"updated_at", d.updated_at}};
}

Json toJson(const ManualPublishTask& t) {
  // tokenLine hashes this output, so adding, renaming or reordering a key also changes every
  // token, and a preview taken before such a change can no longer be confirmed.
  return Json{{"id", t.id},
              {"draft_id", t.draft_id},
              {"file_name", t.file_name},
              {"title", t.title},
              {"drama_name", t.drama_name},
              {"caption", t.caption},
              {"tags", t.tags},
              {"episode", t.episode},
              {"platform", t.platform},
              {"account", t.account},
              {"work_url", t.work_url},
              {"created_at", t.created_at},
              {"published_at", t.published_at}};
}

Json toJson(const ManualPublishPreview& p) {
  Json tasks = Json::array();
  for (const auto& t : p.tasks) tasks.push_back(toJson(t));
  return Json{{"token", p.token}, {"tasks", std::move(tasks)}};
}

Json toJson(const ManualPublishResult& r) { return Json{{"created", r.created}, {"existing", r.existing}}; }

// The table's third value, the platform's address, is not sent to the page by this function.
Json toJson(const ManualPublishPlatform& p) { return Json{{"id", p.id}, {"name", p.name}}; }

namespace {
// Lets null through as well; each reader below then returns early and leaves its record as it was.
Status requireObject(const Json& v) {
  if (!v.is_object() && !v.is_null()) return fail("json: cannot read the record as an object");
  return {};
}
}  // namespace

Status fromJson(const Json& v, PublishDraft& d) {
  TRY_STATUS(requireObject(v));
  if (v.is_null()) return {};
  json::Fields f(v, json::Mode::Lenient, true);
  // Read in 64 bits so that a huge number is refused by the range check below instead of wrapping
  // when narrowed to int.
  std::int64_t episode = d.episode;
  TRY_STATUS(f.get("id", d.id));
  TRY_STATUS(f.get("title", d.title));
  TRY_STATUS(f.get("project_id", d.project_id));
  TRY_STATUS(f.get("source_project_id", d.source_project_id));
  TRY_STATUS(f.get("video_path", d.video_path));
  TRY_STATUS(f.get("file_name", d.file_name));
  TRY_STATUS(f.get("drama_name", d.drama_name));
  TRY_STATUS(f.get("caption", d.caption));
  TRY_STATUS(f.get("tags", d.tags));
  TRY_STATUS(f.get("episode", episode));
  TRY_STATUS(f.get("status", d.status));
  TRY_STATUS(f.get("checked", d.checked));
  TRY_STATUS(f.get("selected", d.selected));
  TRY_STATUS(f.get("duration_ms", d.duration_ms));
  if (episode < INT32_MIN || episode > INT32_MAX) return fail("集数须为 1 至 9999，或留空");
  d.episode = static_cast<int>(episode);
  return {};
}

Status fromJson(const Json& v, PublishDraftEdit& e) {
  TRY_STATUS(requireObject(v));
  if (v.is_null()) return {};
  json::Fields f(v, json::Mode::Lenient, true);
  std::optional<std::int64_t> episode;
  TRY_STATUS(f.get("title", e.title));
  TRY_STATUS(f.get("drama_name", e.drama_name));
  TRY_STATUS(f.get("caption", e.caption));
  TRY_STATUS(f.get("tags", e.tags));
  TRY_STATUS(f.get("episode", episode));
  // Narrowed by clamping, not by refusing: 50000 becomes 10000 and -7 becomes -1. Both ends lie
  // just outside what EditDrafts accepts, so a bad number still meets its range check there.
  if (episode) e.episode = static_cast<int>(std::clamp<std::int64_t>(*episode, -1, 10000));
  // What the page had read comes nested in the same shape as the edit, so this function reads it
  // too. A `from` that is not an object is ignored, and the edit then overwrites without a merge.
  if (const Json* from = f.find("from"); from && from->is_object()) {
    auto read = std::make_shared<PublishDraftEdit>();
    TRY_STATUS(fromJson(*from, *read));
    e.from = std::move(read);
  }
  return {};
}

Status fromJson(const Json& v, ManualPublishTarget& t) {
  TRY_STATUS(requireObject(v));
  if (v.is_null()) return {};
  json::Fields f(v, json::Mode::Lenient, true);
  TRY_STATUS(f.get("platform", t.platform));
  TRY_STATUS(f.get("account", t.account));
  return {};
}

Status fromJson(const Json& v, ManualPublishRequest& r) {
  TRY_STATUS(requireObject(v));
  if (v.is_null()) return {};
  json::Fields f(v, json::Mode::Lenient, true);
  TRY_STATUS(f.get("draft_ids", r.draft_ids));
  TRY_STATUS(f.get("mode", r.mode));
  // Absent or null targets leave the list empty, which the planner refuses with its own message;
  // any other value that is not a list is an error here.
  if (const Json* ts = f.find("targets"); ts && !ts->is_null()) {
    if (!ts->is_array()) return fail("json: cannot read \"targets\" as a list");
    for (const auto& t : *ts) {
      ManualPublishTarget target;
      TRY_STATUS(fromJson(t, target));
      r.targets.push_back(std::move(target));
    }
  }
  return {};
}

}  // namespace tavio::store
