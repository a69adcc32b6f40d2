// The pieces of the cloud video tasks on their own: the reference frame
// (real PNG and JPEG files made by ffmpeg, decoded back by ffmpeg), the
// guarded download against a loopback server, the upload grant rules and
// the strict task payloads.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <filesystem>

#include "cloud_fixtures.h"
#include "cloudvideo/image_video_download.h"
#include "cloudvideo/image_video_frame.h"
#include "cloudvideo/replacement_upload.h"
#include "cloudvideo/video_payloads.h"
#include "core/context.h"
#include "core/crypto.h"
#include "scheduler/scheduler.h"
#include "test_env.h"

namespace tavio {
namespace {

namespace fs = std::filesystem;
using cloudvideo::prepareImageVideoFrame;

// Makes one picture from an ffmpeg test source, with the format chosen by the extension of name.
// The source and the path are put in single quotes for the shell, so neither may contain one. A
// failure is recorded with EXPECT, because ASSERT cannot be used in a function that returns a
// value.
std::string ffmpegPicture(const fs::path& dir, const std::string& name, const std::string& source) {
  test::requireTool("ffmpeg");
  const fs::path out = dir / name;
  EXPECT_EQ(test::shell("ffmpeg -v error -y -f lavfi -i '" + source + "' -frames:v 1 '" + out.string() + "'"), 0);
  return out.string();
}

// The frame's JPEG decoded by ffmpeg into RGB bytes.
struct Decoded {
  int width = 0, height = 0;
  std::string rgb;
  // Pixels lie row by row with three bytes each: at width 720, point (10, 470) starts at (470 *
  // 720 + 10) * 3 = 1015230. The cast keeps 255 from reading as -1 where char is signed. Nothing
  // is range-checked here, so callers compare the size of rgb first.
  std::array<int, 3> at(int x, int y) const {
    const std::size_t k = (static_cast<std::size_t>(y) * width + x) * 3;
    return {static_cast<unsigned char>(rgb[k]), static_cast<unsigned char>(rgb[k + 1]),
            static_cast<unsigned char>(rgb[k + 2])};
  }
};
// Turns the data URL back into pixels: it strips the prefix, decodes the base64, and lets ffmpeg
// write headerless RGB. Raw output carries no dimensions, so the byte count is what checks them:
// 720x1280 must give 2764800 bytes.
Decoded decodeFrame(const std::string& dataURL, const fs::path& dir, int width, int height) {
  const std::string prefix = "data:image/jpeg;base64,";
  EXPECT_EQ(dataURL.substr(0, prefix.size()), prefix);
  auto bytes = crypto::base64Decode(dataURL.substr(prefix.size()));
  EXPECT_TRUE(bytes.has_value());
  test::writeFile(dir / "frame.jpg", bytes.value_or(""));
  EXPECT_EQ(test::shell("ffmpeg -v error -y -i '" + (dir / "frame.jpg").string() +
                        "' -f rawvideo -pix_fmt rgb24 '" + (dir / "frame.rgb").string() + "'"),
            0);
  Decoded d{width, height, test::readFile(dir / "frame.rgb")};
  EXPECT_EQ(d.rgb.size(), static_cast<std::size_t>(width) * height * 3) << "the frame is not " << width << "x" << height;
  return d;
}

// JPEG is lossy, so colours come back slightly off. Each channel may differ by up to 24: a red of
// 231 still counts as 255, and 230 does not.
bool near(std::array<int, 3> got, std::array<int, 3> want) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(got[i] - want[i]) > 24) return false;
  return true;
}

// The checksum that ends every PNG chunk, worked out bit by bit without a table. Without a correct
// one, a decoder could refuse the made-up header for its checksum before looking at its
// dimensions.
std::uint32_t crc32(std::string_view s) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : s) {
    c ^= b;
    // 0u - (c & 1u) is all ones when the lowest bit is set and zero otherwise, so the polynomial
    // is mixed in only when a 1 is shifted out.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}
// PNG stores its numbers with the highest byte first, so 13 becomes 00 00 00 0D whatever the byte
// order of the machine.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// A PNG whose header announces width × height and whose data never comes.
std::string pngHeaderOnly(std::uint32_t width, std::uint32_t height) {
  // The explicit lengths are needed because the bytes include zeros, at which a plain literal
  // would end. The chunk length is 13, from 4 + 4 + 5 bytes of data. It leaves out the four
  // letters of the type, while the checksum includes them.
  std::string ihdr = "IHDR" + be32(width) + be32(height) + std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + ihdr + be32(crc32(ihdr));
}

TEST(ImageVideoFrame, PlacementOnTheRatiosCanvas) {
  // The picture is scaled to fit inside the canvas and centred. 2000x1000 on 720x1280 becomes
  // 720x360 with (1280 - 360) / 2 = 460 rows above it. 1x5000 on 1280x720 would shrink to a
  // fraction of a column, so the width is held at 1, and (1280 - 1) / 2 rounds down to 639.
  struct Case {
    int dx, dy;
    const char* ratio;
    cloudvideo::Placement want;
  } cases[] = {
      {2000, 1000, "9:16", {720, 360, 0, 460}},
      {1, 5000, "16:9", {1, 720, 639, 0}},
      {5000, 1, "9:16", {720, 1, 0, 639}},
      {1280, 720, "16:9", {1280, 720, 0, 0}},
      {300, 400, "1:1", {540, 720, 90, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dx << "x" << c.dy << " on " << c.ratio);
    auto canvas = cloudvideo::canvasForRatio(c.ratio);
    ASSERT_TRUE(canvas);
    auto p = cloudvideo::fitOnCanvas(c.dx, c.dy, canvas->width, canvas->height);
    EXPECT_EQ(p.columns, c.want.columns);
    EXPECT_EQ(p.rows, c.want.rows);
    EXPECT_EQ(p.x, c.want.x);
    EXPECT_EQ(p.y, c.want.y);
  }
}

TEST(ImageVideoFrame, WidePngBecomesACentredBandOnBlack) {
  const fs::path dir = test::tempDir("frame");
  const std::string png = ffmpegPicture(dir, "wide.png", "color=c=red:s=2000x1000");
  auto url = prepareImageVideoFrame(png, "9:16");
  ASSERT_TRUE(url) << url.error().message();
  Decoded d = decodeFrame(*url, dir, 720, 1280);
  // decodeFrame only records a wrong size and carries on, so the test has to stop here or at()
  // would read past the end of the bytes.
  if (d.rgb.size() != 720u * 1280 * 3) return;
  // The band covers rows 460 to 819. Rows 640 and 470 fall inside it, and column 10 shows that it
  // reaches towards the side. Rows 100 and 1200 lie in the black above and below.
  EXPECT_TRUE(near(d.at(360, 640), {255, 0, 0}));
  EXPECT_TRUE(near(d.at(10, 470), {255, 0, 0}));
  EXPECT_TRUE(near(d.at(360, 100), {0, 0, 0}));
  EXPECT_TRUE(near(d.at(360, 1200), {0, 0, 0}));
}

TEST(ImageVideoFrame, JpegReferenceOnASquareCanvas) {
  const fs::path dir = test::tempDir("frame-jpeg");
  const std::string jpg = ffmpegPicture(dir, "tall.jpg", "color=c=blue:s=300x400");
  auto url = prepareImageVideoFrame(jpg, "1:1");
  ASSERT_TRUE(url) << url.error().message();
  Decoded d = decodeFrame(*url, dir, 720, 720);
  if (d.rgb.size() != 720u * 720 * 3) return;
  // 300x400 scales to 540x720 and starts at column 90, so the centre is blue and column 20 lies in
  // the black margin.
  EXPECT_TRUE(near(d.at(360, 360), {0, 0, 255}));
  EXPECT_TRUE(near(d.at(20, 360), {0, 0, 0}));
}

TEST(ImageVideoFrame, RefusedReferences) {
  const fs::path dir = test::tempDir("frame-bad");
  const std::string good = ffmpegPicture(dir, "good.png", "testsrc=s=320x240");
  const std::string whole = test::readFile(good);
  // Half of a real PNG keeps a valid header and loses picture data. It must give the "incomplete"
  // message and not the one for files that cannot be decoded.
  test::writeFile(dir / "cut.png", whole.substr(0, whole.size() / 2));
  // The header announces 40 million pixels and no data follows. Getting the "too many pixels"
  // message, and not the "incomplete" one, shows that the size is judged from the header before
  // any decoding.
  test::writeFile(dir / "huge.png", pngHeaderOnly(8000, 5000));
  test::writeFile(dir / "text.png", "not a picture at all");
  test::writeFile(dir / "zero.png", pngHeaderOnly(0, 10));
  // A folder can carry a picture's name, so the check has to look at the kind of file and not at
  // its extension.
  fs::create_directories(dir / "folder.png");
  struct Case {
    std::string path, ratio, message;
  } cases[] = {
      {(dir / "missing.png").string(), "9:16", "参考图片无法读取"},
      {(dir / "folder.png").string(), "9:16", "参考图片必须是 12 MiB 以内的普通文件"},
      {(dir / "text.png").string(), "9:16", "参考图片无法解码或像素过多"},
      {(dir / "huge.png").string(), "9:16", "参考图片无法解码或像素过多"},
      {(dir / "zero.png").string(), "9:16", "参考图片无法解码或像素过多"},
      {(dir / "cut.png").string(), "9:16", "参考图片内容不完整"},
      {good, "4:3", "不支持的画幅比例"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.ratio);
    auto url = prepareImageVideoFrame(c.path, c.ratio);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().message(), c.message);
  }
}

// ---- download ----

constexpr std::int64_t kLimit = cloudvideo::kGeneratedVideoLimit;

// The length of 16 is given because the text begins with zero bytes. The literal is split after
// \x18 because the f of ftyp is a hex digit and would otherwise be read as part of the escape.
std::string mp4Head() { return std::string("\0\0\0\x18" "ftypisom\0\0\0\0", 16); }

// A body of n bytes that starts like an MP4, served without holding it in memory.
void serveMP4Bytes(httplib::Response& res, std::int64_t n) {
  // Giving the total size makes the server send a Content-Length, so a client can refuse the body
  // before reading it.
  res.set_content_provider(static_cast<std::size_t>(n), "video/mp4",
                           [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             static const std::string head = mp4Head();
                             std::string chunk(std::min<std::size_t>(length, 1 << 20), 'x');
                             // The header is laid over the filler only where the piece overlaps
                             // the first 16 bytes of the body. Going by offset keeps this right
                             // however the server divides the body.
                             for (std::size_t i = 0; i < chunk.size() && offset + i < head.size(); ++i)
                               chunk[i] = head[offset + i];
                             sink.write(chunk.data(), chunk.size());
                             return true;
                           });
}

// Runs downloads against a loopback server with one route for each outcome. The target starts out
// as "previous", so a test can tell an untouched file from a replaced one, and the folder listing
// shows whether a temporary file stayed behind.
class GeneratedVideoDownload : public testing::Test {
 protected:
  void SetUp() override {
    server = cloudtest::TestServer::plain();
    auto& s = server->svr();
    s.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content(mp4Head() + "rest", "video/mp4"); });
    s.Get("/html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><html><body>moved</body></html>", "text/html");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    // /hop/N redirects N + 1 times before it ends at /ok: /hop/2 goes through /hop/1 and /hop/0,
    // which makes three redirects, and /hop/3 makes four.
    s.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int left = std::stoi(req.matches[1]);
      res.set_redirect(left == 0 ? "/ok" : "/hop/" + std::to_string(left - 1));
    });
    // The target is plain http on a host that is not loopback, in a range reserved for
    // documentation. The expected error names the 302 itself, so the redirect must not be
    // followed.
    s.Get("/to-plain-remote", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://198.51.100.7/video.mp4");
    });
    s.Get("/declared-too-long", [](const httplib::Request&, httplib::Response& res) { serveMP4Bytes(res, kLimit + 1); });
    s.Get("/exact-limit", [](const httplib::Request&, httplib::Response& res) { serveMP4Bytes(res, kLimit); });
    s.Get("/chunked-over", [](const httplib::Request&, httplib::Response& res) {
      // The count is shared because the provider is still called after this handler has returned,
      // when a local variable would be gone.
      auto sent = std::make_shared<std::int64_t>(0);
      res.set_chunked_content_provider("video/mp4", [sent](std::size_t, httplib::DataSink& sink) {
        if (*sent > kLimit) {
          sink.done();
          return true;
        }
        std::string chunk(1 << 20, 'x');
        // The first piece begins like an MP4, so the body passes for a video and only its length
        // can be the reason to refuse it.
        if (*sent == 0) chunk.replace(0, 16, mp4Head());
        // The last piece is trimmed so that the total is exactly kLimit + 1, the smallest body
        // that must be refused. As the answer is chunked, no length announces this in advance.
        if (*sent + static_cast<std::int64_t>(chunk.size()) > kLimit) chunk.resize(kLimit + 1 - *sent);
        *sent += static_cast<std::int64_t>(chunk.size());
        sink.write(chunk.data(), chunk.size());
        return true;
      });
    });
    // The routes are registered before the server starts, so no request can arrive while they are
    // still being added.
    server->start();
    dir = test::tempDir("download");
    test::writeFile(dir / "target.mp4", "previous");
  }

  Status download(const std::string& path, const cloudvideo::DownloadCheck& check = {}) {
    return cloudvideo::downloadImageVideo(Context::background(), server->base() + path, dir / "target.mp4", check);
  }
  // Only the target is in the folder: no temporary was left behind.
  void expectNoLeftovers() {
    for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().filename(), "target.mp4");
  }

  std::unique_ptr<cloudtest::TestServer> server;
  fs::path dir;
};

TEST_F(GeneratedVideoDownload, RefusalsLeaveTheTargetUntouched) {
  struct Case {
    std::string path, message;
  } cases[] = {
      {"/html", "下载结果不是 MP4 文件"},
      {"/missing", "生成视频下载失败（HTTP 404）"},
      {"/hop/3", "生成视频下载失败（HTTP 302）"},  // the fourth redirect
      {"/to-plain-remote", "生成视频下载失败（HTTP 302）"},
      {"/declared-too-long", "生成视频超过 128 MiB 的导入限制"},
      {"/chunked-over", "生成视频超过 128 MiB 的导入限制"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Status st = download(c.path);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_EQ(test::readFile(dir / "target.mp4"), "previous");
    expectNoLeftovers();
  }
  // Here the download itself succeeds and only the caller's check fails. The check's own message
  // must come through unchanged, and the target must not have been replaced.
  Status refused = download("/ok", [](const fs::path&) -> Status { return fail("检查未通过"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "检查未通过");
  EXPECT_EQ(test::readFile(dir / "target.mp4"), "previous");
  expectNoLeftovers();
}

TEST_F(GeneratedVideoDownload, ThreeRedirectsAndExactlyTheLimitPass) {
  fs::path checked;
  // The check receives the finished download under its temporary name, before the target is
  // replaced. The file lies in the target's own folder, which is why expectNoLeftovers() can find
  // one that was not removed.
  ASSERT_TRUE(download("/hop/2", [&](const fs::path& p) -> Status {
    checked = p;
    return {};
  }));
  EXPECT_EQ(test::readFile(dir / "target.mp4"), mp4Head() + "rest");
  EXPECT_EQ(checked.parent_path(), dir);
  EXPECT_TRUE(checked.filename().string().starts_with(".image-video-"));
  // Together with /declared-too-long this fixes the boundary: kLimit bytes pass and one more is
  // refused.
  ASSERT_TRUE(download("/exact-limit"));
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(dir / "target.mp4")), kLimit);
  expectNoLeftovers();
}

TEST(GeneratedVideoAddress, OnlyHttpsOrLoopbackHttp) {
  // Plain http is accepted only for loopback addresses, which include all of 127.x.x.x and not
  // just 127.0.0.1. User information and a missing host are refused even with https.
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://cdn.example.com/v.mp4", true},   {"http://127.0.0.1:9/v.mp4", true},
      {"http://127.8.0.1:9/v.mp4", true},        {"http://[::1]:9/v.mp4", true},
      {"http://cdn.example.com/v.mp4", false},   {"https://user@cdn.example.com/v.mp4", false},
      {"ftp://cdn.example.com/v.mp4", false},    {"https:///v.mp4", false},
  };
  for (const auto& c : cases) {
    auto u = http::parseUrl(c.url);
    // An address that does not parse counts as refused, so the table need not say which of the two
    // steps turned it down.
    EXPECT_EQ(u && cloudvideo::acceptableMediaURL(*u), c.ok) << c.url;
  }
  // The download function must apply the rule itself, before it connects, so this needs no server.
  Status st = cloudvideo::downloadImageVideo(Context::background(), "http://cdn.example.com/v.mp4",
                                             test::tempDir("addr") / "t.mp4", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "生成视频下载地址无效");
}

// ---- upload grant and headers ----

TEST(ReplacementUploadGrant, AddressMethodAndSimulation) {
  // The method must be exactly "PUT", as lower case is refused. Plain http passes for the literal
  // loopback addresses but not for the name localhost. A fragment, user information, an empty
  // asset number or a simulated grant each spoil an otherwise good grant.
  struct Case {
    const char* url;
    const char* method;
    const char* asset;
    bool simulation;
    bool ok;
  } cases[] = {
      {"https://tos.example.com/b/k?X-Tos-Signature=s", "PUT", "AST-1", false, true},
      {"http://127.0.0.1:8080/dev-uploads/AST-1?sig=s", "PUT", "AST-1", false, true},
      {"http://[::1]:8080/dev-uploads/AST-1", "PUT", "AST-1", false, true},
      {"https://tos.example.com/b/k", "put", "AST-1", false, false},
      {"https://user@tos.example.com/b/k", "PUT", "AST-1", false, false},
      {"http://tos.example.com/b/k", "PUT", "AST-1", false, false},
      {"http://localhost:8080/dev-uploads/AST-1", "PUT", "AST-1", false, false},
      {"https://tos.example.com/b/k#part", "PUT", "AST-1", false, false},
      {"https://tos.example.com/b/k", "PUT", "", false, false},
      {"https://tos.example.com/b/k", "PUT", "AST-1", true, false},
  };
  for (const auto& c : cases) {
    aiclient::UploadURL g;
    g.upload_url = c.url;
    g.method = c.method;
    g.asset_no = c.asset;
    g.info.simulation = c.simulation;
    EXPECT_EQ(cloudvideo::validUploadGrant(g), c.ok) << c.url << " " << c.method;
  }
}

TEST(ReplacementUploadGrant, OnlyStorageHeadersTravelAndTheTypeIsOurs) {
  const std::map<std::string, std::string> grant = {{"X-Tos-Acl", "private"},
                                                    {"Content-Type", "image/jpeg"},
                                                    {"Authorization", "Bearer secret"},
                                                    {"x-tos-meta-sha256", "ab"},
                                                    {"X-Other", "1"}};
  // Only the X-Tos- headers of the grant are kept, whatever their case, and their names come out
  // in one spelling: x-tos-meta-sha256 becomes X-Tos-Meta-Sha256. The type is the one passed in,
  // so the grant's image/jpeg gives way to image/png, and the Authorization header is dropped.
  http::Headers got = cloudvideo::uploadHeaders(grant, "image/png");
  std::map<std::string, std::string> byName(got.begin(), got.end());
  EXPECT_EQ(byName, (std::map<std::string, std::string>{
                        {"X-Tos-Acl", "private"}, {"X-Tos-Meta-Sha256", "ab"}, {"Content-Type", "image/png"}}));
  // Copying into a map would hide a header sent twice, so the count is checked on the original
  // list as well.
  EXPECT_EQ(got.size(), 3u);
}

// ---- upload ----

// A cloud stand-in for one upload: the grant names its own PUT address and
// the confirmation echoes the stored bytes, unless a test changes a field.
class ReplacementUpload : public testing::Test {
 protected:
  void SetUp() override {
    server = cloudtest::TestServer::plain();
    auto& s = server->svr();
    s.Post("/api/v1/ai/upload-url", [this](const httplib::Request&, httplib::Response& res) {
      // The address is put together when the request arrives, because the server has its port only
      // once it is running.
      Json data = {{"asset_no", "AST-1"}, {"upload_url", server->base() + "/put/AST-1"}, {"method", "PUT"},
                   {"headers", Json::object()}, {"simulation", false}};
      res.set_content(cloudtest::dataEnvelope(json::encode(data)), "application/json");
    });
    s.Put("/put/AST-1", [this](const httplib::Request& req, httplib::Response&) {
      // The body and its type are kept for the confirmation below, which reports what really
      // arrived, and for the tests, which read them after upload() has returned.
      stored = req.body;
      storedType = req.get_header_value("Content-Type");
    });
    s.Post("/api/v1/ai/uploads/AST-1/complete", [this](const httplib::Request&, httplib::Response& res) {
      Json data = {{"asset_no", "AST-1"}, {"mime", storedType},
                   {"actual_size", static_cast<std::int64_t>(stored.size())}, {"sha256", crypto::sha256Hex(stored)}};
      // The fields a test put in confirmation replace the honest ones, so each case can falsify a
      // single value. An empty object leaves the echo exact.
      for (const auto& [k, v] : confirmation.items()) data[k] = v;
      res.set_content(cloudtest::dataEnvelope(json::encode(data)), "application/json");
    });
    server->start();
    dir = test::tempDir("upload");
  }
  // Runs one whole upload: it asks for the grant, sends the file to the address in it, and then
  // has the result confirmed. A fresh client is made each time, so no connection carries over
  // between cases.
  Result<std::string> upload(const fs::path& file, std::string_view purpose) {
    auto base = apiclient::Client::New(server->base());
    EXPECT_TRUE(base) << base.error().message();
    const aiclient::Client ai(*base);
    return cloudvideo::uploadReplacementInput(Context::background(), ai, "token", "replace_task_1", file, purpose);
  }
  // A file of exactly n bytes beginning with head (the rest a hole of zeros).
  fs::path sized(const std::string& name, const std::string& head, std::int64_t n) {
    const fs::path f = dir / name;
    test::writeFile(f, head);
    // Resizing grows the file without writing the filler, which keeps files at the size limits
    // cheap. With n at 0 the result is an empty file.
    fs::resize_file(f, static_cast<std::uintmax_t>(n));
    return f;
  }
  // The grant is the first request of an upload, so a count of zero shows that nothing was sent to
  // the server at all.
  int grants() const { return server->count("POST /api/v1/ai/upload-url"); }

  std::unique_ptr<cloudtest::TestServer> server;
  fs::path dir;
  std::string stored, storedType;
  Json confirmation = Json::object();
};

// These eight bytes alone make a file count as PNG here: the files built from them hold nothing
// but zeros afterwards. The name does not count, as a.png with text inside is refused.
const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);

TEST_F(ReplacementUpload, TypeAndSizeAreRefusedBeforeAnyTransfer) {
  constexpr std::int64_t image = cloudvideo::kReplacementImageLimit, video = cloudvideo::kReplacementVideoLimit;
  // The messages show the order of the checks. An empty picture fails on its type, so for pictures
  // the type is looked at before the size. A cut has no type check, so an empty one is refused for
  // its size. The files one byte over the limit pin down the boundary.
  struct Case {
    const char* name;
    fs::path file;
    std::string_view purpose;
    std::string message;
  } cases[] = {
      {"a GIF picture", sized("a.gif", "GIF89a", 64), cloudvideo::kPurposeImage, "生成未完成：参考图需为 PNG、JPEG 或 WebP"},
      {"a text picture", sized("a.png", "not a picture", 64), cloudvideo::kPurposeImage,
       "生成未完成：参考图需为 PNG、JPEG 或 WebP"},
      {"an empty picture", sized("empty.png", "", 0), cloudvideo::kPurposeImage, "生成未完成：参考图需为 PNG、JPEG 或 WebP"},
      {"a picture one byte over", sized("big.png", kPngSignature, image + 1), cloudvideo::kPurposeImage,
       "生成未完成：替换素材为空或超过 10 MB"},
      {"an empty cut", sized("empty.mp4", "", 0), cloudvideo::kPurposeVideo, "生成未完成：替换素材为空或超过 100 MB"},
      {"a cut one byte over", sized("big.mp4", "", video + 1), cloudvideo::kPurposeVideo,
       "生成未完成：替换素材为空或超过 100 MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = upload(c.file, c.purpose);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.message);
    EXPECT_TRUE(is(out.error(), scheduler::ErrTaskIncomplete)) << "not retried";
  }
  // None of the six refusals may have asked for a grant. This has to be checked before the
  // successful upload below, which asks for one.
  EXPECT_EQ(grants(), 0);

  // Exactly at the limit the picture goes up, with its own type.
  auto exact = upload(sized("exact.png", kPngSignature, image), cloudvideo::kPurposeImage);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(*exact, "AST-1");
  EXPECT_EQ(static_cast<std::int64_t>(stored.size()), image);
  // The type comes from the file's first bytes and must reach the storage server as the
  // Content-Type of the PUT.
  EXPECT_EQ(storedType, "image/png");
}

TEST_F(ReplacementUpload, TheConfirmationMustEchoTheFile) {
  // The content is plain text and zeros, and the upload still goes through as video/mp4: the
  // purpose alone decides the type of a cut.
  const fs::path cut = sized("cut.mp4", "cut", 4096);
  // Each refused row changes one field of the echo and leaves the others right, so every field is
  // shown to be compared. The size differs by one byte only.
  struct Case {
    const char* name;
    Json change;
    bool ok;
  } cases[] = {
      {"an exact echo", Json::object(), true},
      {"the digest in upper case", Json{{"sha256", ""}}, true},  // filled in below
      {"another digest", Json{{"sha256", std::string(64, '0')}}, false},
      {"another size", Json{{"actual_size", 4095}}, false},
      {"another type", Json{{"mime", "video/quicktime"}}, false},
      {"another asset", Json{{"asset_no", "AST-2"}}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    confirmation = c.change;
    // An empty digest in the table is a marker, replaced by the real digest in upper case. Hex
    // digits mean the same in either case, so the comparison must ignore it.
    if (confirmation.contains("sha256") && confirmation["sha256"] == "") {
      std::string upper = crypto::sha256Hex(test::readFile(cut));
      // toupper is undefined for negative values, so the character goes through unsigned char
      // first.
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      confirmation["sha256"] = upper;
    }
    auto out = upload(cut, cloudvideo::kPurposeVideo);
    if (c.ok) {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(storedType, "video/mp4");
      continue;
    }
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "替换素材上传校验失败");
    // This is the opposite of the refusals before the transfer. A bad file stays bad, but a failed
    // confirmation may succeed next time, so the error must not carry the mark that stops the
    // retries.
    EXPECT_FALSE(is(out.error(), scheduler::ErrTaskIncomplete)) << "a failed confirmation is retried";
  }
}

// ---- payloads ----

TEST(VideoTaskPayloads, WrittenInOrderAndReadStrictly) {
  cloudvideo::imageVideoRequest r{"asset_1", "走向镜头", "9:16", 4, false, "", "", 0, 0};
  // Empty texts and zero numbers of the optional fields are left out, while Demo is written even
  // when false. The whole text is compared, so the order of the keys is fixed too.
  EXPECT_EQ(cloudvideo::encode(r), R"({"ImageID":"asset_1","Prompt":"走向镜头","Ratio":"9:16","Duration":4,"Demo":false})");
  r.Profile = "fast";
  r.ShotID = "shot_1";
  r.FrameAt = 2.5;
  r.ShotDuration = 3.25;
  const std::string text = cloudvideo::encode(r);
  auto back = cloudvideo::decodeImageVideoRequest(text);
  ASSERT_TRUE(back) << back.error().message();
  // Comparing the encoded text again covers every field at once, including the four optional ones
  // filled in above.
  EXPECT_EQ(cloudvideo::encode(*back), text);
  // Reading is strict in three ways: an unknown key, anything after the closing brace, and a
  // fraction where Duration needs a whole number are all refused.
  EXPECT_FALSE(cloudvideo::decodeImageVideoRequest(R"({"ImageID":"a","Extra":1})"));
  EXPECT_FALSE(cloudvideo::decodeImageVideoRequest(text + " {}"));
  EXPECT_FALSE(cloudvideo::decodeImageVideoRequest(R"({"Duration":4.5})"));

  // An empty object is valid and means that neither file has been uploaded yet. One number may
  // also stand alone, in which case the empty one is not written.
  auto none = cloudvideo::decodeReplacementUploads("{}");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->video_asset_no.empty() && none->image_asset_no.empty());
  EXPECT_EQ(cloudvideo::encode(cloudvideo::replacementUploads{"AST-V", ""}), R"({"video_asset_no":"AST-V"})");
  EXPECT_FALSE(cloudvideo::decodeReplacementUploads(R"({"video_asset_no":"A","output_path":"x"})"));
  // Whole and fractional times are both written in their shortest form: 1 stays 1 and does not
  // become 1.0, next to 5.5.
  cloudvideo::replacementRequest rr{"char-replace", "asset_s", "asset_i", "红衣女孩", 1, 5.5};
  EXPECT_EQ(cloudvideo::encode(rr),
            R"({"category":"char-replace","source_id":"asset_s","image_id":"asset_i","target":"红衣女孩","start":1,"end":5.5})");
}

}  // namespace
}  // namespace tavio
