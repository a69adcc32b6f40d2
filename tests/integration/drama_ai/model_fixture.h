// The model steps against the demo server program (one per test program),
// and a scripted generator for answers the demo service never gives.
#pragma once

#include <deque>
#include <functional>

#include "aiclient/client.h"
#include "aiclient/generator.h"
#include "apiclient/client.h"
#include "drama_ai_fixture.h"
#include "server_fixture.h"

namespace tavio::test {

// Records every call and forwards it.
struct Recorder {
  struct Call {
    std::string task, prompt;
    std::optional<std::vector<std::string>> images;
  };
  std::vector<Call> calls;
  aiclient::Generate wrap(aiclient::Generate inner) {
    return [this, inner = std::move(inner)](const Context& ctx, const std::string& task, const std::string& prompt,
                                            const std::optional<std::vector<std::string>>& images) -> Result<Json> {
      calls.push_back({task, prompt, images});
      return inner(ctx, task, prompt, images);
    };
  }
};

// Answers in order; a text that is not JSON is returned as the error.
inline aiclient::Generate scripted(std::deque<std::string> answers,
                                   std::function<void(const std::string& prompt)> meanwhile = nullptr) {
  auto q = std::make_shared<std::deque<std::string>>(std::move(answers));
  return [q, meanwhile](const Context&, const std::string&, const std::string& prompt,
                        const std::optional<std::vector<std::string>>&) -> Result<Json> {
    if (meanwhile) meanwhile(prompt);
    if (q->empty()) return fail("no answer left");
    std::string a = q->front();
    q->pop_front();
    auto j = json::parse(a);
    if (!j) return fail(a);
    return *j;
  };
}

class ModelFixture : public DramaAIFixture {
 protected:
  static void SetUpTestSuite() {
    server_ = new DemoServer(tempDir("demo-server"));
    server_->start();
    token_ = server_->login("13800138000");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static aiclient::Generate demo() {
    auto c = apiclient::Client::New(server_->base());
    EXPECT_TRUE(c) << errText(c);
    return aiclient::makeGenerator(aiclient::Client(*c), token_, "VIRAL_DRAMA");
  }

  static inline DemoServer* server_ = nullptr;
  static inline std::string token_;
};

}  // namespace tavio::test
