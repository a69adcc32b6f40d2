#include <gtest/gtest.h>

#include "core/json.h"
#include "core/json_first.h"
#include "core/json_limits.h"
#include "colliding_keys.h"
#include "test_env.h"

using namespace tavio;
using tavio::test::nested;

TEST(JsonEncode, ShortestNumbersAndOrderedKeys) {
  Json v = Json::object();
  v["b"] = 60.0;
  v["a"] = 0.3;
  v["c"] = 1e-7;
  v["d"] = 5;
  v["e"] = std::string("bad\xff");
  EXPECT_EQ(json::encode(v), "{\"b\":60,\"a\":0.3,\"c\":1e-7,\"d\":5,\"e\":\"bad\xEF\xBF\xBD\"}");
  EXPECT_EQ(json::encode(json::sorted(v)).substr(0, 9), "{\"a\":0.3,");
  EXPECT_EQ(json::encodeIndent(Json{{"k", Json::array({1, 2})}}, 2), "{\n  \"k\": [\n    1,\n    2\n  ]\n}");
}

TEST(JsonRead, ModesAndRefusals) {
  auto trailing = json::parse("{\"a\":1} x");
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(is(trailing.error(), json::ErrTrailing));
  auto syntax = json::parse("{\"a\":");
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(is(syntax.error(), json::ErrSyntax));

  auto v = json::parse(R"({"Name":"x","name":"y","extra":1,"n":5.0,"m":7})");
  ASSERT_TRUE(v);
  {
    json::Fields f(*v, json::Mode::Strict, false);
    std::string name;
    ASSERT_TRUE(f.get("name", name));
    EXPECT_EQ(name, "y");  // exact match first
    auto st = f.finish();
    ASSERT_FALSE(st);
    EXPECT_TRUE(is(st.error(), json::ErrUnknownField));
    EXPECT_EQ(json::errorField(st.error()), "Name");
  }
  {
    json::Fields f(*v, json::Mode::Lenient, true);
    std::int64_t n = 0, m = 0;
    auto st = f.get("N", n);
    ASSERT_FALSE(st);  // 5.0 is not an integer literal
    EXPECT_TRUE(is(st.error(), json::ErrType));
    ASSERT_TRUE(f.get("M", m));
    EXPECT_EQ(m, 7);
    EXPECT_TRUE(f.finish());
  }
  auto dup = json::parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(dup);
  EXPECT_EQ((*dup)["a"], 2);
}


// Nesting past the bound is refused before any value is built, whatever the
// text does after it; brackets inside strings are text. A value at the bound
// reads and goes through the recursive steps (copy, compare, sort, encode).
TEST(JsonRead, NestingPastTheBoundIsRefusedBeforeAnyValueIsBuilt) {
  const int max = json::kMaxDepth;
  std::string siblings = "[";
  for (int i = 0; i < 20000; ++i) siblings += "[[]],";
  siblings += "[]]";
  struct Row {
    const char* name;
    std::string text;
    bool ok;
  };
  const Row rows[] = {
      {"arrays at the bound", nested(max, "[", "]"), true},
      {"objects at the bound", nested(max, R"({"k":)", "}"), true},
      {"arrays past the bound", nested(max + 1, "[", "]"), false},
      {"objects past the bound", nested(max + 1, R"({"k":)", "}"), false},
      {"mixed past the bound", nested((max + 2) / 2, R"([{"k":)", "}]"), false},
      {"100,000 deep", nested(100000, "[", "]"), false},
      {"100,000 deep, never closed", std::string(100000, '['), false},
      {"deep inside a document", R"({"a":1,"b":)" + nested(max, "[", "]") + "}", false},
      {"deep after invalid UTF-8", "[\"\xff\"," + nested(max, "[", "]") + "]", false},
      {"brackets inside a string", "[\"" + std::string(100000, '[') + "\"]", true},
      {"brackets after an escaped quote", R"(["\")" + std::string(100000, '{') + "\"]", true},
      {"many shallow siblings", siblings, true},
  };
  for (const auto& r : rows) {
    auto v = json::parse(r.text);
    ASSERT_EQ(v.has_value(), r.ok) << r.name;
    std::string_view rest;
    auto first = json::parseFirst(r.text + " tail", rest);
    ASSERT_EQ(first.has_value(), r.ok) << r.name << " (first value)";
    if (!r.ok) {
      EXPECT_TRUE(is(v.error(), json::ErrTooDeep)) << r.name << ": " << v.error().message();
      EXPECT_EQ(v.error().message(), "数据的嵌套层数超过 256 层") << r.name;
      continue;
    }
    Json copy = *v;
    EXPECT_EQ(copy, *v) << r.name;
    auto again = json::parse(json::encode(json::sorted(copy)));
    ASSERT_TRUE(again) << r.name;
    EXPECT_EQ(*again, *v) << r.name;
  }
}

// Objects read past the few keys that are looked up one by one keep each key
// where it first came with the value it came with last, as the library's own
// reader has them, at every level and for wide objects too.
TEST(JsonRead, WideObjectsKeepTheOrderOfTheirKeysAndTheLastValueOfARepeatedOne) {
  auto wide = [](int keys, int repeatEvery) {
    std::string t = "{";
    for (int i = 0; i < keys; ++i) t += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    for (int i = 0; i < keys; i += repeatEvery) t += "\"k" + std::to_string(i) + "\":{\"again\":" + std::to_string(i) + "},";
    t += "\"k0\":\"last\",\"z\":[{\"a\":1,\"a\":2}]}";
    return t;
  };
  const std::string texts[] = {
      wide(3, 2),
      wide(15, 1),
      wide(16, 1),
      wide(17, 5),
      wide(2000, 7),
      "[" + wide(40, 3) + "," + wide(40, 4) + ",{\"in\":" + wide(100, 9) + "}]",
      R"({"":1,"\u0000":2,"é":3,"\u00e9":4,"":5})",
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t.substr(0, 60));
    auto v = json::parse(t);
    ASSERT_TRUE(v) << v.error().message();
    const Json want = Json::parse(t);  // compares member by member, in order
    EXPECT_EQ(*v, want);
    EXPECT_EQ(json::encode(*v), json::encode(want));
  }

  // 300,000 keys, every tenth given again later.
  std::string t = "{";
  for (int i = 0; i < 300000; ++i) t += "\"" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  for (int i = 0; i < 300000; i += 10) t += "\"" + std::to_string(i) + "\":-1,";
  t += "\"end\":true}";
  auto v = json::parse(t);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 300001u);
  int i = 0;
  for (auto it = v->begin(); it != v->end(); ++it, ++i) {
    if (i == 300000) {
      EXPECT_EQ(it.key(), "end");
      break;
    }
    ASSERT_EQ(it.key(), std::to_string(i));
    ASSERT_EQ(it.value(), i % 10 == 0 ? -1 : i) << it.key();
  }
  auto sorted = json::sorted(*v);
  EXPECT_EQ(sorted.size(), v->size());
  EXPECT_EQ(sorted.begin().key(), "0");
  EXPECT_EQ(sorted.begin().value(), -1);
}

// Keys that share one value of the standard library's string hash (anyone
// can compute it) are read in about the time of ordinary keys of the same
// make: the reader's index of a wide object does not use that hash.
TEST(JsonRead, KeysChosenToCollideAreReadInAboutTheTimeOfOrdinaryKeys) {
  const auto keys = test::chosenKeys(20000);
  for (const auto& k : keys.colliding)
    ASSERT_EQ(std::hash<std::string>{}(k), std::hash<std::string>{}(keys.colliding[0])) << "not a collision here";
  const std::string colliding = test::objectOf(keys.colliding), ordinary = test::objectOf(keys.ordinary);
  ASSERT_EQ(colliding.size(), ordinary.size());
  std::string said;
  EXPECT_TRUE(test::aboutTheTimeOfOrdinaryKeys(
      [&](bool chosen) {
        const double start = test::threadCpuSeconds();
        auto v = json::parse(chosen ? colliding : ordinary);
        const double took = test::threadCpuSeconds() - start;
        EXPECT_TRUE(v && v->size() == keys.colliding.size());
        return took;
      },
      said))
      << said;
}

// A text of more values than the bound (counted as the parser would build
// them, never inside strings) is refused before any value is built, valid or
// not, and at the bound it is read.
TEST(JsonRead, TextsOfMoreValuesThanTheBoundAreRefused) {
  const std::size_t max = json::kMaxValues;
  auto list = [](std::size_t n, std::string_view item) {
    std::string t = "[";
    for (std::size_t i = 0; i < n; ++i) {
      if (i) t += ',';
      t += item;
    }
    return t + "]";
  };
  std::string members = "{";
  for (std::size_t i = 0; i < max; ++i) members += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  members += "}";
  struct Row {
    const char* name;
    std::string text;
    bool ok;
  };
  const Row rows[] = {
      {"elements at the bound (the array is one)", list(max - 1, "0"), true},
      {"elements past the bound", list(max, "0"), false},
      {"empty arrays past the bound", list(max, "[]"), false},
      {"members past the bound", members, false},
      {"past the bound, never closed", "[" + std::string(2 * max, ',').replace(0, 1, "0"), false},
      {"past the bound after invalid UTF-8", "[\"\xff\"," + list(max, "1") + "]", false},
      {"commas inside a string", "[\"" + std::string(2 * max, ',') + "\"]", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto v = json::parse(r.text);
    ASSERT_EQ(v.has_value(), r.ok);
    if (r.ok) continue;
    EXPECT_TRUE(is(v.error(), json::ErrTooMany)) << v.error().message();
    EXPECT_EQ(v.error().message(), "数据包含的值超过 1000000 个");
  }
}
