/*
 * Checks how the app lists hot topics from the cloud, opens them, makes dramas from them and
 * serves their cover images under local addresses. A loopback HTTP server plays the cloud, and the
 * fixture points the app's cloud client at it with the one bearer token it accepts. A cover is
 * served only after a listing has named its topic, so the tests call ListHotTopics first. The
 * server counts its cover requests per topic, which tells a cached answer from a proxied one.
 */
#include <httplib.h>

#include <atomic>
#include <map>
#include <thread>

#include "apiclient/client.h"
#include "apiclient/cloud.h"
#include "app/media_handler.h"
#include "app/serve.h"
#include "fixture.h"

namespace tavio::test {
namespace {

// The 64 zero bytes after the eight-byte signature make a 72-byte body, so a copy that stopped at
// a NUL would fail the comparison.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\0');

// The cloud's hot-topic list and covers on loopback.
class TopicCloud {
 public:
  TopicCloud() {
    srv_.Get("/api/v1/hot-topics", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("Authorization") != "Bearer tok") {
        res.status = 401;
        res.set_content(R"({"data":null,"error":{"code":"AUTH_REQUIRED","message":"请先登录"}})", "application/json");
        return;
      }
      // Handlers run on the server's threads while a test may swap the list through setItems, so
      // both take mu_.
      std::lock_guard lock(mu_);
      res.set_content(json::encode(Json{{"data", {{"items", items}, {"fetched_at", "2026-12-15T10:00:00Z"}}}, {"error", nullptr}}),
                      "application/json");
    });
    srv_.Get(R"(/api/v1/hot-topics/(\d+)/cover)", [this](const httplib::Request& req, httplib::Response& res) {
      std::string id = req.matches[1];
      ++hits[id];
      lastVersion = req.get_param_value("v");
      if (id == "15") {
        res.status = 500;
        return;
      }
      res.set_content(kPNG, "image/png");
    });
    // One request per connection leaves no idle kept-alive connection for stop() to wait on.
    srv_.set_keep_alive_max_count(1);
    // Bound here, before the thread starts, so base() has its final port; the wait below makes
    // sure the server runs before a test or the destructor's stop() reaches it.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~TopicCloud() {
    srv_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void setItems(Json j) {
    std::lock_guard lock(mu_);
    items = std::move(j);
  }

  std::map<std::string, std::atomic<int>> hits;
  std::string lastVersion;

 private:
  std::mutex mu_;
  Json items = Json::array();
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

Json topic(const std::string& id, bool fit, const std::string& cover) {
  Json t = {{"id", id}, {"word", "热词" + id}, {"hot_value", 123456}, {"position", 1}, {"label", 0},
            {"idea", {{"fit", fit}, {"title", "剧" + id}, {"genre", "都市"}, {"logline", "卖点"}, {"hook", "钩子"}}}};
  if (!cover.empty()) t["cover_url"] = cover;
  return t;
}

class Topics : public HotDramaFixture {
 protected:
  void SetUp() override {
    HotDramaFixture::SetUp();
    auto& c = app.state<apiclient::Cloud>();
    apiclient::CloudHooks h;
    h.token = [this] { return app.currentTokenText(); };
    h.setToken = [this](std::string t) { app.setToken(std::move(t)); };
    c.configure(h);
    auto client = apiclient::Client::New(cloud.base());
    ASSERT_TRUE(client) << client.error().message();
    c.attach(std::make_shared<apiclient::Client>(std::move(*client)), "");
    app.setToken("tok");
    app::installHotDramaMedia(app);
    // Three of the six must survive the listing. Topic 12a is not numeric, the 21-digit id is
    // beyond any 64-bit integer, and 13 is marked unfit. Of the kept ones, 14 has a cover without
    // a version and 15 has one the server fails to deliver.
    cloud.setItems(Json::array({topic("11", true, "/api/v1/hot-topics/11/cover?v=a%20b%26c"), topic("12a", true, "x"),
                                topic("123456789012345678901", true, ""), topic("13", false, ""),
                                topic("14", true, "/api/v1/hot-topics/14/cover"), topic("15", true, "/c?v=3")}));
  }
  app::AssetResponse get(const std::string& path, const std::string& query, const std::string& method = "GET") {
    app::AssetRequest r;
    r.method = method;
    r.path = path;
    r.query = query;
    return app::mediaHandler(app, r);
  }
  TopicCloud cloud;
};

TEST_F(Topics, ListingKeepsFittingNumericTopicsWithLocalCoverAddresses) {
  Json page = ok("ListHotTopics", args());
  EXPECT_EQ(page["fetched_at"], "2026-12-15T10:00:00Z");
  std::vector<std::string> ids, covers;
  for (const auto& t : page["items"]) {
    ids.push_back(t["id"]);
    covers.push_back(t["cover"]);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"11", "14", "15"}));
  // The version is decoded and encoded anew: a%20b%26c reads as "a b&c" and is written a+b%26c.
  // The cloud's path is dropped, so /c?v=3 becomes /hot-cover/15?v=3, and a cover without a
  // version keeps an empty v.
  EXPECT_EQ(covers, (std::vector<std::string>{"/hot-cover/11?v=a+b%26c", "/hot-cover/14?v=", "/hot-cover/15?v=3"}));
  EXPECT_EQ(json::encode(page["items"][0]["idea"]["episodes"]), "[]");

  ok("OpenHotTopic", args("11"));
  EXPECT_EQ(shell->urls, std::vector<std::string>{"https://www.douyin.com/hot/11"});
  // Topic 13 is still in the cloud's list; being left out of the app's listing is enough to refuse
  // it.
  EXPECT_EQ(refused("OpenHotTopic", args("13")), "这个热点已经下榜，请刷新列表");
  EXPECT_EQ(refused("CreateHotDrama", args("12a", "")), "这个热点已经下榜，请刷新列表");

  Json p = ok("CreateHotDrama", args("11", "被忽略"));
  EXPECT_EQ(p["title"], "剧11");
  EXPECT_EQ(json::encode(store::toJson(document(p["id"]).topic)),
            R"({"id":"11","word":"热词11","hot_value":123456,"genre":"都市","title":"剧11","logline":"卖点","hook":"钩子"})");
}

TEST_F(Topics, CoversAreProxiedCachedAndForgottenWhenDelisted) {
  EXPECT_EQ(get("/hot-cover/11", "v=a+b%26c").status, 404);  // nothing listed yet
  ok("ListHotTopics", args());
  auto r = get("/hot-cover/11", "v=a+b%26c");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kPNG);
  EXPECT_EQ(r.header("Content-Type"), "image/png");
  EXPECT_EQ(r.header("Cache-Control"), "private, max-age=86400");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(cloud.lastVersion, "a b&c");
  auto head = get("/hot-cover/11", "v=a+b%26c", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(cloud.hits["11"], 1);  // the second answer came from the cache

  // The server's 500 for topic 15 comes back as 502, while 13, which the listing left out, gets
  // 404.
  EXPECT_EQ(get("/hot-cover/15", "v=3").status, 502);
  EXPECT_EQ(get("/hot-cover/13", "").status, 404);

  cloud.setItems(Json::array({topic("14", true, "/api/v1/hot-topics/14/cover")}));
  ok("ListHotTopics", args());
  EXPECT_EQ(get("/hot-cover/11", "v=a+b%26c").status, 404);
  {
    std::lock_guard lock(app.coverMu);
    EXPECT_EQ(app.covers.size(), 0u);
  }

  // A full cache still serves, without storing.
  {
    std::lock_guard lock(app.coverMu);
    for (int i = 0; i < 200; ++i) app.covers["/elsewhere/" + std::to_string(i)] = "x";
  }
  EXPECT_EQ(get("/hot-cover/14", "").status, 200);
  EXPECT_EQ(get("/hot-cover/14", "").status, 200);
  EXPECT_EQ(cloud.hits["14"], 2);

  // Topic 14 is still listed here, so the 401 comes from the missing token alone.
  app.setToken("");
  EXPECT_EQ(get("/hot-cover/14", "").status, 401);
  EXPECT_EQ(refused("ListHotTopics", args()), "AUTH_REQUIRED: 请先登录");
}

TEST_F(Topics, AnUnauthorisedListingSignsTheUserOut) {
  // The server answers 401 to a token other than tok, and the app must then drop the token it
  // held.
  app.setToken("stale");
  refused("ListHotTopics", args());
  EXPECT_EQ(app.currentTokenText(), "");
}

}  // namespace
}  // namespace tavio::test
