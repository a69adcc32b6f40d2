#include <gtest/gtest.h>

#include "core/json.h"

using namespace tavio;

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
