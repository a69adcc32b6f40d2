// Characters, storyboards, risk findings and renames on a real database file.
#include "core/json.h"
#include "store_fixture.h"

namespace tavio::test {
namespace {

using WorkspaceRepoTest = StoreTest;
using Ids = std::vector<std::string>;

// Creating a character fills in what the caller left out and writes it back through the pointer:
// an empty status becomes "active", and a sort order left unset or negative becomes the project's
// highest plus one. Values that were given are kept.
TEST_F(WorkspaceRepoTest, CharactersGetStatusAndNextSortOrder) {
  project("p1");
  project("p2");
  store::Character first;
  first.ID = "c-first";
  first.ProjectID = "p2";
  first.Name = "甲";
  ASSERT_TRUE(work->CreateCharacter(&first));
  EXPECT_EQ(first.SortOrder, 1);
  EXPECT_EQ(first.Status, "active");

  // The numbers 1 and 5 leave a gap on purpose: c then gets 6, the highest plus one, where a count
  // plus one would give 3. The status " busy " must come back with its spaces, so it is stored
  // untrimmed.
  store::Character a{.ID = "c-a", .ProjectID = "p1", .Name = "A", .SortOrder = 1};
  store::Character b{.ID = "c-b", .ProjectID = "p1", .Name = "B", .SortOrder = 5, .Status = " busy "};
  ASSERT_TRUE(work->CreateCharacter(&a));
  ASSERT_TRUE(work->CreateCharacter(&b));
  store::Character c{.ID = "c-c", .ProjectID = "p1", .Name = "C", .SortOrder = -3};
  ASSERT_TRUE(work->CreateCharacter(&c));
  EXPECT_EQ(c.SortOrder, 6);
  // A sort order already in use is accepted. c-0 is inserted after c-b but listed before it, so
  // equal numbers are not ordered by insertion; the id order fits.
  store::Character tie{.ID = "c-0", .ProjectID = "p1", .Name = "T", .SortOrder = 5};
  ASSERT_TRUE(work->CreateCharacter(&tie));

  Ids ids;
  auto listed = work->ListCharacters("p1").value();
  for (const auto& ch : listed) ids.push_back(ch.ID + ":" + ch.Status);
  EXPECT_EQ(ids, (Ids{"c-a:active", "c-0:active", "c-b: busy ", "c-c:active"}));

  auto before = workspaceRows();
  // The row c-a exists, but under p1. Update and delete must match project and id together, so
  // naming p2 finds nothing and leaves the row alone.
  store::Character foreign = a;
  foreign.ProjectID = "p2";
  EXPECT_EQ(errText(work->UpdateCharacter(foreign)), "人物不存在");
  EXPECT_EQ(errText(work->DeleteCharacter("p2", "c-a")), "人物不存在");
  EXPECT_EQ(workspaceRows(), before);
  a.Name = "";  // written as it is
  ASSERT_TRUE(work->UpdateCharacter(a));
  EXPECT_EQ(rows("SELECT name FROM characters WHERE id = 'c-a'"), Ids{""});
}

// Every operation and every refusal keeps the numbers 1..n; a refusal
// changes no row at all.
TEST_F(WorkspaceRepoTest, StoryboardNumbersStayOneToNThroughEveryOperation) {
  project("p1");
  project("p2");
  // X in p2 is a sentinel. Its order is checked after every step, so an operation that forgot to
  // filter by project would show there.
  for (const char* id : {"A", "B", "C", "D"}) shot("p1", id);
  shot("p2", "X");
  ASSERT_EQ(order("p1"), (Ids{"A", "B", "C", "D"}));

  // The steps share one database and run in sequence, so each expected order is the starting state
  // of the next step. Inserting or moving a step changes what the later ones must expect.
  struct Step {
    const char* name;
    std::function<Status()> op;
    const char* error;  // nullptr: must succeed
    Ids after;
  };
  std::vector<Step> steps = {
      {"delete a middle one", [&] { return work->DeleteStoryboard("p1", "B"); }, nullptr, {"A", "C", "D"}},
      {"delete the last", [&] { return work->DeleteStoryboard("p1", "D"); }, nullptr, {"A", "C"}},
      {"create at the end", [&] {
         // This step reports success itself; whether E really landed at the end is judged by the
         // order check in the loop.
         shot("p1", "E");
         return Status{};
       }, nullptr, {"A", "C", "E"}},
      {"reorder", [&] { return work->ReorderStoryboards("p1", {"E", "A", "C"}); }, nullptr, {"E", "A", "C"}},
      {"delete the first", [&] { return work->DeleteStoryboard("p1", "E"); }, nullptr, {"A", "C"}},
      {"reorder back", [&] { return work->ReorderStoryboards("p1", {"C", "A"}); }, nullptr, {"C", "A"}},
      {"delete missing", [&] { return work->DeleteStoryboard("p1", "nope"); }, "sql: no rows in result set",
       {"C", "A"}},
      {"delete another project's", [&] { return work->DeleteStoryboard("p1", "X"); }, "sql: no rows in result set",
       {"C", "A"}},
      {"reorder too few", [&] { return work->ReorderStoryboards("p1", {"A"}); }, "重排列表必须包含项目全部分镜",
       {"C", "A"}},
      {"reorder too many", [&] { return work->ReorderStoryboards("p1", {"A", "C", "X"}); },
       "重排列表必须包含项目全部分镜", {"C", "A"}},
      {"reorder duplicate", [&] { return work->ReorderStoryboards("p1", {"A", "A"}); }, "重排列表存在重复分镜",
       {"C", "A"}},
      {"reorder foreign", [&] { return work->ReorderStoryboards("p1", {"A", "X"}); }, "重排列表包含无效分镜",
       {"C", "A"}},
      {"create with a used number",
       [&] {
         // At this point C holds number 1 and A holds 2, so 2 is taken within p1. The refusal
         // comes from the table's unique constraint and its text is passed on unchanged.
         store::Storyboard s{.ID = "dup", .ProjectID = "p1", .SequenceNum = 2};
         return work->CreateStoryboard(s);
       },
       "UNIQUE constraint failed: storyboards.project_id, storyboards.sequence_num", {"C", "A"}},
      {"update never renumbers",
       [&] {
         // The first entry is C with number 1. If the 9 were written, the order would turn into A,
         // C; it has to stay C, A while the prompt is still saved.
         auto s = work->ListStoryboards("p1").value().at(0);
         s.SequenceNum = 9;
         s.Prompt = "changed";
         return work->UpdateStoryboard(s);
       },
       nullptr, {"C", "A"}},
      {"update of another project's", [&] {
         // X lives in p2. With the project id rewritten to p1, the pair of id and project matches
         // no row, and the update must refuse instead of moving the shot.
         auto s = work->ListStoryboards("p2").value().at(0);
         s.ProjectID = "p1";
         return work->UpdateStoryboard(s);
       },
       "分镜不存在", {"C", "A"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // The snapshot is taken anew for each step, because the successful steps before it have
    // changed the rows.
    auto before = workspaceRows();
    auto st = s.op();
    if (s.error == nullptr) {
      EXPECT_TRUE(st) << errText(st);
    } else {
      EXPECT_EQ(errText(st), s.error);
      EXPECT_EQ(workspaceRows(), before);
    }
    EXPECT_EQ(order("p1"), s.after);
    EXPECT_EQ(order("p2"), Ids{"X"});
  }
  // This shows that the step with the ignored number 9 did save its other field, and that no later
  // step undid it.
  EXPECT_EQ(rows("SELECT prompt FROM storyboards WHERE id = 'C'"), Ids{"changed"});
}

// A source asset id of blanks is stored as NULL and read back as an empty string. The record must
// also survive the way through JSON and back.
TEST_F(WorkspaceRepoTest, StoryboardRecordRoundTripsWithEmptySourceAsNull) {
  project("p1");
  store::Storyboard s{.ID = "s1", .ProjectID = "p1", .SequenceNum = 1, .DurationSeconds = 3.25,
                      .ShotType = "近景", .SpeakerCharacter = "甲", .SourceAssetID = "  ",
                      .SourceStartSeconds = 1.5, .SourceDurationSeconds = 2};
  ASSERT_TRUE(work->CreateStoryboard(s));
  // The NULL stands for the blank source id, while the empty part after the bar is the status:
  // unlike a character, a storyboard gets no default status.
  EXPECT_EQ(rows("SELECT source_asset_id, status FROM storyboards"), Ids{"NULL|"});
  // Fixed times make the whole JSON text comparable. They are stored as "2024-01-01 00:00:00" and
  // must come out as "2024-01-01T00:00:00Z".
  ASSERT_TRUE(db->exec("UPDATE storyboards SET created_at = '2024-01-01 00:00:00', updated_at = '2024-01-01 00:00:01'"));
  auto got = work->ListStoryboards("p1").value().at(0);
  EXPECT_EQ(json::encode(store::toJson(got)),
            R"({"id":"s1","project_id":"p1","sequence_num":1,"duration_seconds":3.25,"shot_type":"近景",)"
            R"("camera_movement":"","scene_description":"","first_frame_image":"","end_frame_image":"",)"
            R"("voiceover_text":"","subtitle_text":"","speaker_character":"甲","prompt":"","negative_prompt":"",)"
            R"("voice_id":"","audio_path":"","video_path":"","status":"","error_message":"","source_asset_id":"",)"
            R"("source_start_seconds":1.5,"source_duration_seconds":2,"created_at":"2024-01-01T00:00:00Z",)"
            R"("updated_at":"2024-01-01T00:00:01Z"})");
  auto back = store::storyboardFromJson(store::toJson(got));
  ASSERT_TRUE(back);
  EXPECT_EQ(json::encode(store::toJson(*back)), json::encode(store::toJson(got)));
}

// A rename replaces the old name in the project's storyboards in two ways: the speaker only when
// the whole field equals it, the four text fields wherever it occurs, with case respected.
TEST_F(WorkspaceRepoTest, LocalRenameCarriesTheNameIntoTheProjectsStoryboards) {
  project("p1");
  project("p2");
  character("p1", "c1", "A");
  for (const char* id : {"s1", "s2"}) shot("p1", id);
  shot("p2", "t1");
  // s1 and t1 get identical texts, so the only reason for t1 to stay unchanged is that it belongs
  // to p2.
  ASSERT_TRUE(db->exec("UPDATE storyboards SET speaker_character = 'A', voiceover_text = 'A说A', "
                       "subtitle_text = 'xA', scene_description = 'Aa', prompt = 'a A' WHERE id IN ('s1', 't1')"));
  // Neither value may change: AB contains the old name but does not equal it, and the lower-case a
  // differs in case.
  ASSERT_TRUE(db->exec("UPDATE storyboards SET speaker_character = 'AB', voiceover_text = 'a' WHERE id = 's2'"));

  auto before = workspaceRows();
  // The wide space U+3000 counts as blank too, so this name is empty after trimming and is refused
  // before anything is written.
  EXPECT_EQ(errText(work->ApplyLocalRename("p1", "c1", " \u3000 ")), "人物名称不能为空");
  EXPECT_EQ(errText(work->ApplyLocalRename("p2", "c1", "B")), "sql: no rows in result set");
  EXPECT_EQ(workspaceRows(), before);

  ASSERT_TRUE(work->ApplyLocalRename("p1", "c1", "  B "));
  EXPECT_EQ(rows("SELECT name FROM characters"), Ids{"B"});
  // In s1, "A说A" becomes "B说B" and "Aa" becomes "Ba", with the new name already trimmed to B.
  EXPECT_EQ(rows("SELECT id, speaker_character, voiceover_text, subtitle_text, scene_description, prompt, "
                 "updated_at IS NOT NULL FROM storyboards ORDER BY id"),
            (Ids{"s1|B|B说B|xB|Ba|a B|1", "s2|AB|a||||1", "t1|A|A说A|xA|Aa|a A|1"}));
}

// A blank old name must skip the storyboards and rename the character only. Otherwise the old name
// " " would turn "x y" into "x乙y", and an empty one would match every empty speaker.
TEST_F(WorkspaceRepoTest, RenamingACharacterWithABlankNameTouchesNoStoryboard) {
  project("p1");
  character("p1", "c1", "");
  character("p1", "c2", " ");
  shot("p1", "s1");
  // The old update time makes even a write that leaves the texts alone visible in the comparison
  // of full rows.
  ASSERT_TRUE(db->exec("UPDATE storyboards SET voiceover_text = 'x y', updated_at = '2020-01-01 00:00:00'"));
  auto before = rows("SELECT * FROM storyboards");
  ASSERT_TRUE(work->ApplyLocalRename("p1", "c1", "甲"));
  ASSERT_TRUE(work->ApplyLocalRename("p1", "c2", "乙"));
  EXPECT_EQ(rows("SELECT name FROM characters ORDER BY id"), (Ids{"甲", "乙"}));
  EXPECT_EQ(rows("SELECT * FROM storyboards"), before);
}

// Applying a finding replaces its message with its suggestion in the project's script and prompt,
// and in the texts of the storyboard it names, but in no other storyboard.
TEST_F(WorkspaceRepoTest, RiskSuggestionsReplaceTheirTextsAllOrNothing) {
  project("p1");
  shot("p1", "s1");
  shot("p1", "s2");
  ASSERT_TRUE(db->exec("UPDATE projects SET script = '危险 的 危险', prompt = '危险'"));
  ASSERT_TRUE(db->exec("UPDATE storyboards SET scene_description = '危险场景', voiceover_text = '危险', "
                       "subtitle_text = '无', prompt = '暴力'"));
  // r2 has no suggestion and r4 no message. The first must be skipped, so that "的" is not deleted
  // from the script; the second has nothing to search for.
  ASSERT_TRUE(work->ReplaceRisks("p1", {
                                           {.ID = "r1", .StoryboardID = "s1", .Message = "危险", .Suggestion = "安全"},
                                           {.ID = "r2", .Message = "的", .Suggestion = ""},
                                           {.ID = "r3", .StoryboardID = "s2", .Message = "暴力", .Suggestion = "冲突"},
                                           {.ID = "r4", .Message = "", .Suggestion = "空"},
                                       }));
  auto risks = work->ListRisks("p1").value();
  ASSERT_EQ(risks.size(), 4u);
  EXPECT_EQ(risks[1].StoryboardID, "");

  auto before = workspaceRows();
  EXPECT_EQ(errText(work->ApplyRiskSuggestions("p1", {})), "请至少选择一条风险建议");
  // r1 would apply, then the unknown id ends the call: nothing stays written.
  EXPECT_EQ(errText(work->ApplyRiskSuggestions("p1", {"r1", "missing"})), "sql: no rows in result set");
  EXPECT_EQ(workspaceRows(), before);

  ASSERT_TRUE(work->ApplyRiskSuggestions("p1", {"r1", "r2", "r3", "r4"}));
  // r1 names s1, yet it also rewrites the project's own texts. The "的" is still there because r2
  // was skipped.
  EXPECT_EQ(rows("SELECT script, prompt FROM projects"), Ids{"安全 的 安全|安全"});
  EXPECT_EQ(rows("SELECT id, scene_description, voiceover_text, subtitle_text, prompt FROM storyboards ORDER BY id"),
            (Ids{"s1|安全场景|安全|无|暴力", "s2|危险场景|危险|无|冲突"}));
  // r2 stays unselected since it was not applied. r4 is marked as selected although it changed no
  // text.
  EXPECT_EQ(rows("SELECT id, selected FROM risk_findings ORDER BY id"), (Ids{"r1|1", "r2|0", "r3|1", "r4|1"}));
  // The first 60 characters end right after the key "severity", so this checks the leading fields
  // and their order, not the rest.
  EXPECT_EQ(json::encode(store::toJson(work->ListRisks("p1").value().at(0))).substr(0, 60),
            R"({"id":"r1","project_id":"p1","storyboard_id":"s1","severity")");
}

}  // namespace
}  // namespace tavio::test
