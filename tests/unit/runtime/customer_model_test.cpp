/*
 * Checks how a customer's base64-encoded JSON model setting becomes a list of environment entries.
 * The first test feeds faulty settings and separates those that cannot be read from those that can
 * be read but lack a usable value. The second checks the exact entries for a good setting, where
 * text and vision receive the same model, and the result for an empty one.
 */
#include <gtest/gtest.h>

#include "core/crypto.h"
#include "runtime/runtime.h"

using namespace tavio;
using namespace tavio::runtime;

namespace {

std::string b64(const std::string& s) { return crypto::base64Encode(s); }

// Values are inserted without escaping, so a backslash sequence reaches the JSON reader as an
// escape: the key row below passes a backslash and t, which decode to a tab and count as blank.
std::string config(const std::string& endpoint, const std::string& wire = "responses",
                   const std::string& model = "m-1", const std::string& key = "sk-1") {
  return b64(R"({"endpoint":")" + endpoint + R"(","model":")" + model + R"(","api_key":")" + key +
             R"(","wire_api":")" + wire + R"(","reasoning_effort":"high"})");
}

}  // namespace

TEST(CustomerModelEnvironment, RefusesBadSettingsWithTheirOwnSentence) {
  const std::string invalid = "客户测试模型配置无效";
  const std::string incomplete = "客户测试模型配置不完整";
  struct Row {
    const char* name;
    std::string setting;
    std::string error;
  };
  // Unreadable base64 or JSON and wrongly typed values give the first message. A JSON null is
  // readable but supplies no fields, so it gives the second.
  const Row rows[] = {
      {"not base64", "not base64!", invalid},
      {"base64 without padding", "eyJhIjoxfQ", invalid},
      {"not JSON", b64("{endpoint"), invalid},
      {"JSON with trailing data", b64(R"({"endpoint":"https://x"} [])"), invalid},
      {"JSON array", b64("[]"), invalid},
      {"a key of the wrong type", b64(R"({"endpoint":"https://m.example","model":7})"), invalid},
      {"plain http endpoint", config("http://m.example/v1"), incomplete},
      {"endpoint without host", config("https:///v1"), incomplete},
      {"endpoint with user information", config("https://u:p@m.example/v1"), incomplete},
      {"relative endpoint", config("m.example/v1"), incomplete},
      {"blank model", config("https://m.example", "chat", "  "), incomplete},
      {"blank api key", config("https://m.example", "chat", "m", "\\t "), incomplete},
      {"wire api with a capital letter", config("https://m.example", "Chat"), incomplete},
      {"unknown wire api", config("https://m.example", "completions"), incomplete},
      {"null object", b64("null"), incomplete},
  };
  for (const auto& row : rows) {
    auto r = customerModelEnvironment(row.setting);
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error().message(), row.error) << row.name;
  }
}

TEST(CustomerModelEnvironment, GivesTheSameModelToTextAndVision) {
  // An empty setting is no error; it succeeds with no entries.
  EXPECT_TRUE(customerModelEnvironment("")->empty());

  // The spaces around the model name are there to be trimmed: the expected entries hold m-1 alone.
  auto r = customerModelEnvironment(config("https://m.example:8443/v1", "chat", " m-1 "));
  ASSERT_TRUE(r) << r.error().message();
  // Vectors compare element by element, so the order of the entries is part of the expectation.
  const std::vector<std::string> want{
      "TAVIO_AI_PROVIDER=configured-model",
      "TAVIO_MODEL_CONFIG_DIR=",
      "TAVIO_TEXT_ENDPOINT=https://m.example:8443/v1",
      "TAVIO_TEXT_MODEL=m-1",
      "TAVIO_TEXT_API_KEY=sk-1",
      "TAVIO_TEXT_WIRE_API=chat",
      "TAVIO_TEXT_REASONING_EFFORT=high",
      "TAVIO_VISION_ENDPOINT=https://m.example:8443/v1",
      "TAVIO_VISION_MODEL=m-1",
      "TAVIO_VISION_API_KEY=sk-1",
      "TAVIO_VISION_WIRE_API=chat",
      "TAVIO_VISION_REASONING_EFFORT=high",
  };
  EXPECT_EQ(*r, want);

  // Unknown keys are ignored; the reasoning effort may be missing.
  auto bare = customerModelEnvironment(
      b64(R"({"endpoint":"HTTPS://[::1]/x","model":"m","api_key":"k","wire_api":"responses","extra":1})"));
  // The scheme may be in capitals and the host may be a bracketed IPv6 address.
  ASSERT_TRUE(bare) << bare.error().message();
  // Index 6 is the last of the text entries. A missing effort leaves its value empty but keeps the
  // entry, so the positions do not shift.
  EXPECT_EQ((*bare)[6], "TAVIO_TEXT_REASONING_EFFORT=");
}
