// The kinds table, the studio basis, the compose key and the file slots.
#include <gtest/gtest.h>

#include "store/studio_repo.h"
#include "studioai/kinds.h"

namespace tavio::studioai {
namespace {

// Pins the exact strings and lookups that the studio code derives from a category or a
// StudioDocument. The basis and the compose key are compared as whole strings, so a change of
// field order, separator or number format fails here. The document tests fill one document step by
// step and check between the steps, which shows what a half-filled one gives. The tests share no
// state and can run in any order.
TEST(StudioKinds, ThreeKindsInTableOrderWithTheirTypes) {
  struct Want {
    std::string category, projectType, firstKey, lastKey;
    std::size_t types;
  } want[] = {
      {"img-to-video", "IMAGE_TO_VIDEO", "subtle", "product", 8},
      {"char-replace", "CHAR_REPLACE", "faithful", "style", 8},
      {"prod-replace", "PROD_REPLACE", "faithful", "style", 7},
  };
  auto kinds = Kinds();
  // This has to stop the test, since the loop runs to kinds.size() and would index past the end of
  // want if the table grew.
  ASSERT_EQ(kinds.size(), std::size(want));
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(kinds[i].category, want[i].category);
    EXPECT_EQ(kinds[i].project_type, want[i].projectType);
    // Also fatal, because front() and back() below are undefined on an empty list.
    ASSERT_EQ(kinds[i].types.size(), want[i].types) << want[i].category;
    EXPECT_EQ(kinds[i].types.front().key, want[i].firstKey);
    EXPECT_EQ(kinds[i].types.back().key, want[i].lastKey);
  }
  EXPECT_FALSE(KindFor("long-video"));
  EXPECT_EQ(KindFor("prod-replace")->name, "产品替换");
}

TEST(StudioBasis, JoinsTheEightValuesWithTheUnitSeparator) {
  store::StudioDocument d;
  d.image_asset_id = "img";
  d.source_asset_id = "src";
  d.target = "t";
  d.idea = "i";
  d.ratio = "9:16";
  d.duration_seconds = 8;
  // The literals are split because a hex escape takes in all hex digits that follow, so "\x1f9"
  // would be read as one character. The two separators in a row after src hold the empty slot of
  // the time range.
  EXPECT_EQ(Basis("char-replace", d), "char-replace\x1fimg\x1fsrc\x1f\x1ft\x1fi\x1f" "9:16\x1f" "8");
  d.start_seconds = 2.5;
  EXPECT_EQ(Basis("char-replace", d), "char-replace\x1fimg\x1fsrc\x1f\x1ft\x1fi\x1f" "9:16\x1f" "8")
      << "one end alone is no range";
  d.end_seconds = 4;
  // With both ends set, 2.5 and 4 fill that slot with three decimals each.
  EXPECT_EQ(Basis("char-replace", d), "char-replace\x1fimg\x1fsrc\x1f" "2.500-4.000\x1ft\x1fi\x1f" "9:16\x1f" "8");
  store::StudioDocument empty;
  // Empty fields keep their slots, so eight values still give seven separators, and the unset
  // duration prints as 0.
  EXPECT_EQ(Basis("img-to-video", empty), "img-to-video\x1f\x1f\x1f\x1f\x1f\x1f\x1f" "0");
}

TEST(StudioComposeKey, NeedsTheSelectionAndBothEnds) {
  store::StudioDocument d;
  d.selected = "clip_1";
  d.source_asset_id = "asset_s";
  EXPECT_EQ(studioComposeKey(d), "");
  // A start of 0 counts as set: the key stays empty here for lack of an end, and later begins its
  // range with 0.000.
  d.start_seconds = 0;
  EXPECT_EQ(studioComposeKey(d), "");
  d.end_seconds = 4.25;
  EXPECT_EQ(studioComposeKey(d), "clip_1|asset_s|0.000-4.250");
  d.selected.clear();
  EXPECT_EQ(studioComposeKey(d), "");
}

// An empty kind in a row means that the category takes no file in that slot; an unknown category
// gives the same.
TEST(StudioSlots, EachKindTakesItsFiles) {
  struct Case {
    std::string category, slot, kind;
  } cases[] = {
      {"img-to-video", "image", "reference-image"},     {"char-replace", "image", "character-reference"},
      {"prod-replace", "image", "product-reference"},   {"img-to-video", "source", ""},
      {"char-replace", "source", "source-video"},       {"prod-replace", "clip", "storyboard-video"},
      {"img-to-video", "clip", "storyboard-video"},     {"img-to-video", "audio", ""},
      {"long-video", "image", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(studioSlotKind(c.category, c.slot), c.kind) << c.category << " " << c.slot;
}

TEST(StudioCreationVideo, IsAnImageProjectWithOneCreationItem) {
  store::StudioDocument d;
  EXPECT_FALSE(isCreationVideo("img-to-video", d));
  d.prompts = store::StudioPrompts{.items = {{.id = "confirmed", .type = "creation-video"}}};
  EXPECT_TRUE(isCreationVideo("img-to-video", d));
  EXPECT_FALSE(isCreationVideo("char-replace", d));
  // The second item has the right type too, so it is the count of exactly one that fails.
  d.prompts->items.push_back({.id = "x", .type = "creation-video"});
  EXPECT_FALSE(isCreationVideo("img-to-video", d));
}

}  // namespace
}  // namespace tavio::studioai
