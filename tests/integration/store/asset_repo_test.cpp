// Asset records, storyboard slots and tail-frame chaining on a real database file.
#include "core/json.h"
#include "store_fixture.h"

namespace tavio::test {
namespace {

using AssetRepoTest = StoreTest;
using Ids = std::vector<std::string>;

// Inserts one asset with blank optional fields through AddAsset and two more through the fixture,
// then follows that first row through listing, lookup, update and a JSON round trip.
TEST_F(AssetRepoTest, AddGetListAndUpdate) {
  project("p1");
  project("p2");
  // The blank values differ on purpose: a single space and an empty string must both be stored as
  // NULL, and metadata of only whitespace must become an empty object. The size is above
  // 4294967295, so a path that narrows it to 32 bits fails here.
  store::Asset a{.ID = "a2", .ProjectID = "p1", .CharacterID = " ", .StoryboardID = "", .Kind = "reference-image",
                 .Path = "projects/p1/assets/a.png", .MIMEType = "image/png", .SizeBytes = 5000000000LL,
                 .MetadataJSON = " \n"};
  ASSERT_TRUE(work->AddAsset(&a));
  // AddAsset writes the normalised metadata back into the caller's object, so the caller and the
  // row agree.
  EXPECT_EQ(a.MetadataJSON, "{}");
  EXPECT_EQ(rows("SELECT character_id, storyboard_id, metadata_json, size_bytes FROM assets"),
            Ids{"NULL|NULL|{}|5000000000"});
  asset("p1", "a1", "reference-image", "image/png", "x");
  asset("p1", "a0", "reference-image", "image/png", "y");
  // Insertion times are too coarse to control the order, so they are set by hand. a2 is oldest,
  // while a1 and a0 share a second; sorting that tie by id would give a0 first, but a1 was added
  // first.
  ASSERT_TRUE(db->exec("UPDATE assets SET created_at = CASE id WHEN 'a2' THEN '2024-01-01 00:00:00' "
                       "ELSE '2024-01-02 00:00:00' END"));
  Ids ids;
  auto listed = work->ListAssets("p1").value();
  for (const auto& x : listed) ids.push_back(x.ID);
  // Equal sort order: older first, then the order they were added (a random
  // id would shuffle files imported in the same second).
  EXPECT_EQ(ids, (Ids{"a2", "a1", "a0"}));

  // An asset of another project is a successful lookup with an empty optional, not an error, so
  // both layers are checked.
  auto foreign = work->GetAsset("p2", "a2");
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(foreign->has_value());
  auto got = work->GetAsset("p1", "a2").value().value();
  // The NULL stored for the blank character comes back as an empty string.
  EXPECT_EQ(got.CharacterID, "");
  EXPECT_EQ(got.SizeBytes, 5000000000LL);

  auto before = workspaceRows();
  EXPECT_EQ(errText(work->UpdateAsset(nullptr)), "资产不能为空");
  store::Asset moved = got;
  // The id a2 exists, but only in p1. An update is matched by project and id together, so it can't
  // move an asset to another project.
  moved.ProjectID = "p2";
  EXPECT_EQ(errText(work->UpdateAsset(&moved)), "资产不存在");
  EXPECT_EQ(workspaceRows(), before);

  got.SortOrder = 7;
  got.MetadataJSON = "";
  got.AssetNo = "changed";  // never written
  ASSERT_TRUE(work->UpdateAsset(&got));
  // The empty metadata is normalised on update as it was on insert, and asset_no keeps its stored
  // empty value.
  EXPECT_EQ(rows("SELECT asset_no, sort_order, metadata_json FROM assets WHERE id = 'a2'"), Ids{"|7|{}"});

  auto j = store::toJson(work->GetAsset("p1", "a2").value().value());
  auto back = store::assetFromJson(j);
  ASSERT_TRUE(back);
  // Comparing the encoded text covers each field that toJson emits without listing them here.
  EXPECT_EQ(json::encode(store::toJson(*back)), json::encode(j));
}

// Frames, videos and avatars refer to an asset by its path, the source slot by its id. Deletion
// has to clear both kinds, but only within the asset's own project.
TEST_F(AssetRepoTest, DeleteClearsEveryFieldThatPointsAtTheAsset) {
  project("p1");
  project("p2");
  shot("p1", "s1");
  shot("p1", "s2");
  shot("p2", "t1");
  character("p1", "c1", "甲");
  asset("p1", "a1", "reference-image", "image/png", "projects/p1/assets/a.png");
  const std::string path = "projects/p1/assets/a.png";
  ASSERT_TRUE(db->exec("UPDATE storyboards SET first_frame_image = ?1, source_asset_id = 'a1' WHERE id = 's1'", {path}));
  // The unrelated video path shares a row with a matching frame, which shows that columns are
  // cleared one by one and not the whole row. The voice sample plays the same part for the
  // character.
  ASSERT_TRUE(db->exec("UPDATE storyboards SET end_frame_image = ?1, video_path = 'other.mp4' WHERE id = 's2'", {path}));
  ASSERT_TRUE(db->exec("UPDATE storyboards SET first_frame_image = ?1 WHERE id = 't1'", {path}));
  ASSERT_TRUE(db->exec("UPDATE characters SET avatar_image = ?1, voice_sample_path = 'v.wav'", {path}));

  auto before = workspaceRows();
  // Deleting through the wrong project must fail before any reference is cleared, hence the
  // comparison of all rows.
  EXPECT_EQ(errText(work->DeleteAsset("p2", "a1")), "sql: no rows in result set");
  EXPECT_EQ(workspaceRows(), before);

  ASSERT_TRUE(work->DeleteAsset("p1", "a1"));
  // t1 keeps the path because it belongs to p2, although the text is identical to the deleted
  // asset's path.
  EXPECT_EQ(rows("SELECT id, first_frame_image, end_frame_image, video_path, source_asset_id FROM storyboards "
                 "ORDER BY id"),
            (Ids{"s1||||NULL", "s2|||other.mp4|NULL", "t1|" + path + "|||NULL"}));
  EXPECT_EQ(rows("SELECT avatar_image, voice_sample_path FROM characters"), Ids{"|v.wav"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM assets"), Ids{"0"});
}

TEST_F(AssetRepoTest, TailFrameChainsIntoTheNextShotOnly) {
  project("p1");
  for (const char* id : {"s1", "s2", "s3"}) shot("p1", id);
  // The new order makes s2 follow s3, so a chain that went by id or creation order would pick the
  // wrong neighbour.
  ASSERT_TRUE(work->ReorderStoryboards("p1", {"s1", "s3", "s2"}));
  ASSERT_TRUE(work->SetTailFrameChain("p1", "s3", "tail-3.jpg"));  // s3 is number 2 now
  ASSERT_TRUE(work->SetTailFrameChain("p1", "s2", "tail-2.jpg"));  // the last one
  // tail-3.jpg ends s3 and starts s2. The last shot has no successor, so tail-2.jpg lands only in
  // its own end frame, and s1 before them stays empty.
  EXPECT_EQ(rows("SELECT id, first_frame_image, end_frame_image FROM storyboards ORDER BY sequence_num"),
            (Ids{"s1||", "s3||tail-3.jpg", "s2|tail-3.jpg|tail-2.jpg"}));
  auto before = workspaceRows();
  EXPECT_EQ(errText(work->SetTailFrameChain("p1", "nope", "x.jpg")), "sql: no rows in result set");
  EXPECT_EQ(workspaceRows(), before);
}

TEST_F(AssetRepoTest, AttachingChecksTheSlotTableAndWritesOnlyTheSlot) {
  project("p1");
  project("p2");
  shot("p1", "s1");
  shot("p2", "t1");
  asset("p1", "voice", "voice-sample", "audio/wav", "v.wav");
  asset("p1", "ref-bin", "reference-image", "application/octet-stream", "r.bin");
  asset("p1", "ref-upper", "reference-image", "Image/png", "r.png");
  asset("p1", "src", "source-video", "video/mp4", "src.mp4");
  asset("p1", "prod", "product-reference", "image/jpeg", "prod.jpg");
  asset("p2", "elsewhere", "source-video", "video/mp4", "e.mp4");

  // Each row breaks a single rule where it can. The product image is refused for the end frame but
  // accepted for the first frame below, and the media type check is case-sensitive, so "Image/png"
  // fails. A shot of another project gives the same error as one that doesn't exist.
  struct Case {
    const char* asset;
    const char* storyboard;
    const char* slot;
    const char* error;
  } refusals[] = {
      {"voice", "s1", "cover", "分镜资产槽位无效"},
      {"voice", "s1", "first_frame", "资产角色 voice-sample 与槽位 first_frame 不匹配"},
      {"prod", "s1", "end_frame", "资产角色 product-reference 与槽位 end_frame 不匹配"},
      {"ref-bin", "s1", "end_frame", "资产媒体类型与分镜槽位不匹配"},
      {"ref-upper", "s1", "first_frame", "资产媒体类型与分镜槽位不匹配"},
      {"src", "t1", "source", "分镜不存在"},
      {"src", "nope", "source", "分镜不存在"},
      {"elsewhere", "s1", "source", "sql: no rows in result set"},
  };
  auto before = workspaceRows();
  for (const auto& c : refusals) {
    EXPECT_EQ(errText(work->AttachAssetToStoryboard("p1", c.asset, c.storyboard, c.slot)), c.error)
        << c.asset << " -> " << c.slot;
  }
  EXPECT_EQ(workspaceRows(), before);

  // The source slot stores the asset's id, while the audio and frame slots store its path. Bind
  // and Attach are both used, and each also records the shot on the asset.
  ASSERT_TRUE(work->AttachAssetToStoryboard("p1", "src", "s1", "source"));
  ASSERT_TRUE(work->BindAssetToStoryboard("p1", "voice", "s1", "audio"));
  ASSERT_TRUE(work->AttachAssetToStoryboard("p1", "prod", "s1", "first_frame"));
  EXPECT_EQ(rows("SELECT source_asset_id, audio_path, first_frame_image, video_path FROM storyboards WHERE id = 's1'"),
            Ids{"src|v.wav|prod.jpg|"});
  // Only the three attached assets carry a shot, so the refused attempts left no link behind.
  EXPECT_EQ(rows("SELECT id, storyboard_id FROM assets WHERE storyboard_id IS NOT NULL ORDER BY id"),
            (Ids{"prod|s1", "src|s1", "voice|s1"}));
}

}  // namespace
}  // namespace tavio::test
