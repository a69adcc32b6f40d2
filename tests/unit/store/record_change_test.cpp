/*
 * Checks a three-way merge of JSON values: the user's edit, taken as the difference between the
 * value as read and the value as left, is applied to what is stored now. One table drives the
 * single test; each row's texts are parsed by j, passed to putChange, and the outcome is compared
 * with the wanted value or with the refusal. Records merge field by field and lists whose items
 * carry an id merge item by item, also when nested, while a list without ids is treated as one
 * value.
 */
#include <gtest/gtest.h>

#include "core/json.h"
#include "store/record_change.h"

namespace tavio::store {
namespace {

Json j(const char* text) { return Json::parse(text); }

// Each row: the value as stored now, as the page read it, as the user left
// it; what is stored after, or the refusal; the items left out.
TEST(PutChange, PutsOnlyWhatChangedOntoWhatIsStoredNow) {
  // A side that did not change gives way to the one that did, and equal changes on both sides
  // agree. Different changes to the same thing are refused. The order of a list follows the same
  // rule: a move on one side is kept, differing moves on both are refused. An added item follows
  // the neighbour it was put after: with a, x, b stored and n added after a, the result is a, n,
  // x, b.
  struct Case {
    const char* name;
    const char* stored;
    const char* from;
    const char* to;
    const char* want;  // nullptr: refused as changed elsewhere
    // Ids of items edited here but deleted elsewhere. In that row a goes from 1 to 9 and b from 1
    // to 2, but only b is still stored: b's edit is put, a is named here, and the call succeeds.
    // The reverse, deleting an item that was changed elsewhere, is refused.
    std::vector<std::string> gone;
  } cases[] = {
      {"untouched since the read", R"("a")", R"("a")", R"("b")", R"("b")", {}},
      {"no change keeps another writer's", R"("x")", R"("a")", R"("a")", R"("x")", {}},
      {"the same change stored already", R"("b")", R"("a")", R"("b")", R"("b")", {}},
      {"the same field changed elsewhere", R"("x")", R"("a")", R"("b")", nullptr, {}},
      {"a record's other field stays", R"({"n":"甲","p":"别处"})", R"({"n":"甲","p":"原"})", R"({"n":"乙","p":"原"})",
       R"({"n":"乙","p":"别处"})", {}},
      {"a record's same field", R"({"n":"别处"})", R"({"n":"甲"})", R"({"n":"乙"})", nullptr, {}},
      {"a key removed here", R"({"n":"甲","x":1,"y":2})", R"({"n":"甲","x":1})", R"({"n":"甲"})", R"({"n":"甲","y":2})", {}},
      {"two items changed in two tabs", R"([{"id":"a","v":"A2"},{"id":"b","v":"B"}])", R"([{"id":"a","v":"A"},{"id":"b","v":"B"}])",
       R"([{"id":"a","v":"A"},{"id":"b","v":"B2"}])", R"([{"id":"a","v":"A2"},{"id":"b","v":"B2"}])", {}},
      {"an item added elsewhere stays, one added here goes after its own",
       R"([{"id":"a"},{"id":"x"},{"id":"b"}])", R"([{"id":"a"},{"id":"b"}])", R"([{"id":"a"},{"id":"n"},{"id":"b"}])",
       R"([{"id":"a"},{"id":"n"},{"id":"x"},{"id":"b"}])", {}},
      {"an item added first", R"([{"id":"a"}])", R"([{"id":"a"}])", R"([{"id":"n"},{"id":"a"}])", R"([{"id":"n"},{"id":"a"}])", {}},
      {"deleted here", R"([{"id":"a"},{"id":"b"},{"id":"x"}])", R"([{"id":"a"},{"id":"b"}])", R"([{"id":"a"}])",
       R"([{"id":"a"},{"id":"x"}])", {}},
      {"deleted here, changed elsewhere", R"([{"id":"a","v":2}])", R"([{"id":"a","v":1}])", R"([])", nullptr, {}},
      {"deleted here and elsewhere", R"([{"id":"b"}])", R"([{"id":"a"},{"id":"b"}])", R"([{"id":"b"}])", R"([{"id":"b"}])", {}},
      {"changed here, deleted elsewhere: left out", R"([{"id":"b","v":1}])", R"([{"id":"a","v":1},{"id":"b","v":1}])",
       R"([{"id":"a","v":9},{"id":"b","v":2}])", R"([{"id":"b","v":2}])", {"a"}},
      {"moved here, the others where they were read", R"([{"id":"a"},{"id":"b"},{"id":"c","v":1}])",
       R"([{"id":"a"},{"id":"b"},{"id":"c"}])", R"([{"id":"b"},{"id":"a"},{"id":"c"}])", R"([{"id":"b"},{"id":"a"},{"id":"c","v":1}])", {}},
      {"moved here and elsewhere", R"([{"id":"c"},{"id":"a"},{"id":"b"}])", R"([{"id":"a"},{"id":"b"},{"id":"c"}])",
       R"([{"id":"b"},{"id":"a"},{"id":"c"}])", nullptr, {}},
      {"moved elsewhere, changed here", R"([{"id":"b","v":1},{"id":"a"}])", R"([{"id":"a"},{"id":"b","v":1}])",
       R"([{"id":"a"},{"id":"b","v":2}])", R"([{"id":"b","v":2},{"id":"a"}])", {}},
      {"nested: a shot of an episode", R"({"t":"别处","shots":[{"id":"s","line":"原"}]})", R"({"t":"原","shots":[{"id":"s","line":"原"}]})",
       R"({"t":"原","shots":[{"id":"s","line":"新"}]})", R"({"t":"别处","shots":[{"id":"s","line":"新"}]})", {}},
      {"a list without ids changed elsewhere", R"(["x"])", R"(["a"])", R"(["a","b"])", nullptr, {}},
      {"a list without ids untouched", R"(["a"])", R"(["a"])", R"(["a","b"])", R"(["a","b"])", {}},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that ids reported for one row cannot leak into the next row's
    // comparison.
    std::vector<std::string> gone;
    auto out = putChange(j(c.stored), j(c.from), j(c.to), gone);
    if (!c.want) {
      ASSERT_FALSE(out) << c.name;
      EXPECT_TRUE(is(out.error(), ErrChangedElsewhere)) << c.name;
      EXPECT_EQ(out.error().message(), MsgChangedElsewhere) << c.name;
      continue;
    }
    ASSERT_TRUE(out) << c.name << ": " << out.error().message();
    // Comparing the encoded text checks the order of list items as well as their values, and a
    // failure prints both in readable form.
    EXPECT_EQ(json::encode(*out), json::encode(j(c.want))) << c.name;
    EXPECT_EQ(gone, c.gone) << c.name;
  }
}

}  // namespace
}  // namespace tavio::store
