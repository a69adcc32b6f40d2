#include <gtest/gtest.h>

#include "core/json.h"
#include "core/json_first.h"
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
