// Downloads with byte ranges (a link or a FIFO under a download name refused
// at once), the TLS listener, the secrets kept across restarts, the settings
// file, and what the server refuses at start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/crypto.h"
#include "core/process.h"
#include "server_fixture.h"

namespace tavio::test {
namespace {

TEST(DemoServerDownloads, RangesAnswer206And416AsHTTPSays) {
  DemoServer server;
  std::string bytes;
  // The letters repeat every 26 bytes, so a slice cut at a wrong offset shows unless it is out by
  // a multiple of 26. Byte 100, for example, is 'a' + 22, a 'w'.
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>('a' + i % 26);
  writeFile(server.dir() / "downloads" / "ffmpeg-9.0.2-essentials_build.zip", bytes);
  // The target sits beside the downloads folder, not in it, and its text is what the refusal loop
  // below searches for in every body.
  writeFile(server.dir() / "outside.txt", "secret");
  fs::create_symlink(server.dir() / "outside.txt", server.dir() / "downloads" / "link.zip");
  // A FIFO no one writes to: opening it to read would wait for good.
  ASSERT_EQ(::mkfifo((server.dir() / "downloads" / "pipe.zip").c_str(), 0600), 0);
  server.start();
  auto cl = server.client();
  const std::string path = "/api/v1/downloads/ffmpeg-9.0.2-essentials_build.zip";

  // Identity encoding asks for the bytes uncompressed, so the body and Content-Length can be
  // compared with the file itself.
  auto whole = cl.Get(path, {{"Accept-Encoding", "identity"}});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, bytes);
  EXPECT_EQ(whole->get_header_value("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole->get_header_value("Content-Length"), "1000");

  // The slice of the file expected in the body is given by first and length; a 416 has no slice,
  // so both stay 0. An empty contentRange means the header must be absent, as a header that was
  // not sent reads as an empty string.
  struct Case {
    const char* range;
    int status;
    const char* contentRange;
    size_t first, length;
  } cases[] = {
      {"bytes=100-", 206, "bytes 100-999/1000", 100, 900},
      {"bytes=0-0", 206, "bytes 0-0/1000", 0, 1},
      {"bytes=990-5000", 206, "bytes 990-999/1000", 990, 10},
      {"bytes=-10", 206, "bytes 990-999/1000", 990, 10},
      {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=999-", 206, "bytes 999-999/1000", 999, 1},
      {"bytes=1000-", 416, "bytes */1000", 0, 0},
      {"bytes=5000-6000", 416, "bytes */1000", 0, 0},
      {"bytes=0-1,5-6", 200, "", 0, 1000},  // several ranges: the whole file
  };
  // Positions run from 0 to 999. An end past the file is clipped, so 990-5000 gives 999 - 990 + 1
  // = 10 bytes. A suffix counts back from the end, so -10 starts at 1000 - 10 = 990, and one
  // longer than the file gives all of it, still as a 206. A start of 1000 is one past the last
  // byte and cannot be satisfied.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto r = cl.Get(path, {{"Range", c.range}, {"Accept-Encoding", "identity"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->get_header_value("Content-Range"), c.contentRange);
    if (c.status != 416) EXPECT_EQ(r->body, bytes.substr(c.first, c.length));
    else EXPECT_TRUE(r->body.empty());
  }
  // The escaped slash turns the first name into ../outside.txt once decoded. Every name here gets
  // the same 404 as a file that does not exist, so the status does not tell a refused name from an
  // absent one.
  for (const char* bad : {"/api/v1/downloads/..%2Foutside.txt", "/api/v1/downloads/.hidden", "/api/v1/downloads/link.zip",
                          "/api/v1/downloads/missing.zip", "/api/v1/downloads/pipe.zip"}) {
    SCOPED_TRACE(bad);
    auto r = cl.Get(bad);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body.find("secret"), std::string::npos);
  }
}

TEST(DemoServerTLS, TheTLSListenerServesTheSameRoutesAndTheVideoAddresses) {
  // The second half of this test renders a video, so the tool is asked for before any server is
  // started.
  requireTool("ffmpeg");
  fs::path ca = tempDir("ca");
  makeTestCA(ca);
  // Port 0 lets the system pick a free port; the one really bound is read later through tlsPort().
  DemoServer server({}, {{"TAVIO_TLS_ADDR", "127.0.0.1:0"},
                         {"TAVIO_TLS_CERT_FILE", (ca / "server.crt").string()},
                         {"TAVIO_TLS_KEY_FILE", (ca / "server.key").string()}});
  // The path depends on the server's own folder, which is known only after construction, and it
  // must be set before start() because the process gets its environment then.
  server.env()["TAVIO_TLS_PORT_FILE"] = (server.dir() / "tls-port").string();
  server.start();
  ASSERT_GT(server.tlsPort(), 0);

  // With verification on and only the test CA trusted, the health call gets an answer only if the
  // listener presents a certificate issued by that CA.
  httplib::SSLClient tls("127.0.0.1", server.tlsPort());
  tls.set_ca_cert_path((ca / "ca.crt").c_str());
  tls.enable_server_certificate_verification(true);
  Answer health = decodeAnswer(tls.Get("/api/v1/health?nonce=abc"));
  ASSERT_TRUE(health.ok());
  EXPECT_EQ(health.data["service"], "tavio-ai-server");
  // The proof is the HMAC of the caller's nonce under the health key, so a caller holding the key
  // can recompute it and tell this server from another program on the same port.
  EXPECT_EQ(health.data["proof"], crypto::hmacSha256Hex(server.secret("TAVIO_HEALTH_KEY"), "abc"));

  // Without the test CA the certificate is not trusted.
  httplib::SSLClient untrusted("127.0.0.1", server.tlsPort());
  // The only trusted file here is the server's own certificate without its issuer, so no chain to
  // a root can be built. The result is then empty, which means a failed handshake and not an HTTP
  // error status.
  untrusted.enable_server_certificate_verification(true);
  untrusted.set_ca_cert_path((ca / "server.crt").c_str());
  EXPECT_FALSE(untrusted.Get("/api/v1/health"));

  // Generated videos are handed out on the TLS listener.
  std::string token = server.login("13400000001");
  Answer sub = server.post("/api/v1/ai/video/submit",
                           {{"project_type", "VIDEO_CLONE"},
                            {"prompt", "镜头"},
                            {"image_data_url", "data:image/jpeg;base64," + crypto::base64Encode(jpegFrame(320, 240))},
                            {"duration", 1}},
                           token);
  ASSERT_TRUE(sub.ok()) << sub.message;
  Json done;
  // Up to 400 reads 50 ms apart allow at least 20 seconds. A failed task also ends the loop, so
  // the assertion below reports it at once instead of after the full wait.
  for (int i = 0; i < 400; ++i) {
    done = server.get("/api/v1/ai/video/status/" + sub.data["task_no"].get<std::string>(), token).data;
    if (done.value("status", "") == "succeeded" || done.value("status", "") == "failed") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(done.value("status", ""), "succeeded");
  std::string url = done["assets"][0]["url"];
  std::string prefix = "https://127.0.0.1:" + std::to_string(server.tlsPort()) + "/media/videos/";
  // Searching backwards from position 0 can match only at the start, so this is a prefix test: the
  // address must carry https and the TLS port.
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  // The client already holds host and port, so only the part from /media/ on is passed. The query
  // stays, since the address authorises the download by itself.
  auto mp4 = tls.Get(url.substr(url.find("/media/")));
  ASSERT_TRUE(mp4);
  EXPECT_EQ(mp4->status, 200);
  // An MP4 opens with a box of four size bytes followed by its type, hence the offset of 4.
  EXPECT_EQ(mp4->body.substr(4, 4), "ftyp");
}

TEST(DemoServerSecrets, MadeOnceKeptAcrossRestartsAndNeverLogged) {
  DemoServer server;
  server.start();
  std::string token = server.login("13400000002");
  const fs::path file = server.dataDir() / "demo-secrets.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Taken before the kill, so the comparison after the restart shows secrets that were made again
  // as well as a changed layout.
  const std::string before = readFile(file);
  Answer img = server.post("/api/v1/ai/image/generate", {{"prompt", "山"}, {"project_type", "GENERAL"}}, token);
  ASSERT_TRUE(img.ok());

  // Killed as the launcher may kill it, then started again on the same folder.
  server.kill();
  server.start();
  EXPECT_EQ(readFile(file), before);
  EXPECT_TRUE(server.get("/api/v1/user/profile", token).ok()) << "sessions survive a restart";
  // The task was made by the first process and is read with the token that process issued, so both
  // the stored task and the login have to outlive it.
  EXPECT_TRUE(server.get("/api/v1/ai/tasks/" + img.data["task_no"].get<std::string>(), token).ok());

  // Read last, after the login and the requests that carried the token, since those are the
  // moments a secret could have reached the log.
  std::string log = server.log();
  for (const char* key : {"TAVIO_JWT_SECRET", "TAVIO_DEV_SMS_CODE", "TAVIO_HEALTH_KEY"})
    EXPECT_EQ(log.find(server.secret(key)), std::string::npos) << key << " appears in the log";
  EXPECT_EQ(log.find(token), std::string::npos);
}

TEST(DemoServerRestart, AVideoLeftRenderingWhenKilledFinishesAfterTheRestart) {
  requireTool("ffmpeg");
  DemoServer server;
  server.start();
  std::string token = server.login("13400000005");
  // Twelve seconds is the longest length accepted for this project type, which gives the kill
  // below more time to land in the middle of the render.
  Answer sub = server.post("/api/v1/ai/video/submit",
                           {{"project_type", "IMAGE_TO_VIDEO"},
                            {"prompt", "慢慢推近"},
                            {"image_data_url", "data:image/jpeg;base64," + crypto::base64Encode(jpegFrame(1280, 720))},
                            {"duration", 12}},
                           token, {{"Idempotency-Key", "imgvideo_restart"}});
  ASSERT_TRUE(sub.ok()) << sub.message;
  server.kill();  // most likely while ffmpeg still renders
  server.start();
  const std::string no = sub.data["task_no"];
  Json done;
  for (int i = 0; i < 600; ++i) {
    done = server.get("/api/v1/ai/video/status/" + no, token).data;
    // Any status other than running or queued ends the wait, so a task given up after the restart
    // fails the next assertion with its whole JSON printed. The limit is 600 reads, at least 30
    // seconds.
    if (done.value("status", "") != "running" && done.value("status", "") != "queued") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(done.value("status", ""), "succeeded") << json::encode(done);
  // The address is absolute; cutting as many characters as the base has leaves the path and query
  // for a client that already knows the host.
  auto mp4 = server.client().Get(done["assets"][0]["url"].get<std::string>().substr(server.base().size()));
  ASSERT_TRUE(mp4);
  fs::path file = tempDir("restart") / "v.mp4";
  writeFile(file, mp4->body);
  // Measured on the downloaded file, so a render cut short by the kill and handed out as finished
  // would fail here.
  EXPECT_NEAR(probeVideo(file).first, 12.0, 0.25);
  // The submission is still idempotent across the restart.
  EXPECT_EQ(server.post("/api/v1/ai/video/submit", {{"project_type", "IMAGE_TO_VIDEO"}, {"prompt", "x"}}, token,
                        {{"Idempotency-Key", "imgvideo_restart"}})
                .data.value("task_no", ""),
            no);
}

TEST(DemoServerSecrets, GivenSecretsAreUsedAndNotWrittenDown) {
  // All three secrets are given, so the server has none left to make up, and the file that would
  // keep them must not appear.
  DemoServer server({}, {{"TAVIO_JWT_SECRET", "0123456789abcdefghijklmnopqrs"},
                         {"TAVIO_DEV_SMS_CODE", "246810"},
                         {"TAVIO_HEALTH_KEY", std::string(64, 'f')}});
  server.start();
  EXPECT_FALSE(fs::exists(server.dataDir() / "demo-secrets.json"));
  Answer sms = server.post("/api/v1/auth/sms/send", {{"phone", "13400000003"}});
  EXPECT_EQ(sms.data.value("dev_code", ""), "246810");
  // Recomputed from the given key, which shows that the server signs with it and not with one of
  // its own.
  EXPECT_EQ(server.get("/api/v1/health?nonce=n").data.value("proof", ""), crypto::hmacSha256Hex(std::string(64, 'f'), "n"));
}

TEST(DemoServerStart, RefusesWhatItCannotServeSafely) {
  // Each case lays its settings over an environment that is otherwise complete; says is the
  // variable name the server must print when it gives up.
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* says;
  } cases[] = {
      {"a listen address off loopback", {{"TAVIO_ADDR", "0.0.0.0:0"}}, "TAVIO_ADDR"},
      {"a TLS listener without a key", {{"TAVIO_TLS_ADDR", "127.0.0.1:0"}, {"TAVIO_TLS_CERT_FILE", "/x"}}, "TAVIO_TLS_KEY_FILE"},
      {"a malformed SMS code", {{"TAVIO_DEV_SMS_CODE", "12ab"}}, "TAVIO_DEV_SMS_CODE"},
      {"a bad poll count", {{"TAVIO_DEMO_POLLS", "many"}}, "TAVIO_DEMO_POLLS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so nothing left by one run can decide the next.
    fs::path dir = tempDir("refuse");
    proc::Options opt;
    opt.program = std::getenv("TAVIO_SERVER_BIN");
    std::vector<std::string> env = {"TAVIO_ENV=demo", "TAVIO_ADDR=127.0.0.1:0",
                                    "TAVIO_DB_PATH=" + (dir / "data" / "db").string()};
    // Appended after the defaults, and the order matters: the first case puts TAVIO_ADDR in the
    // list twice and tests the address off loopback only if the later entry wins.
    for (auto& [k, v] : c.env) env.push_back(k + "=" + v);
    opt.env = proc::withEnv({}, env);
    // The time limit keeps the test from hanging should the server start and serve instead of
    // refusing.
    auto res = proc::run(Context::background().withTimeout(std::chrono::seconds(10)), opt);
    EXPECT_FALSE(res.exit.success());
    // The variable's name on stderr ties the exit to this setting and not to some other trouble at
    // start.
    EXPECT_NE(res.err.find(c.says), std::string::npos) << res.err;
  }
  // A broken secrets file is refused, never replaced.
  DemoServer server;
  // The fixture is never started here; it only lends its data folder, and the file is in place
  // before the process first runs.
  writeFile(server.dataDir() / "demo-secrets.json", "{not json");
  proc::Options opt;
  opt.program = std::getenv("TAVIO_SERVER_BIN");
  // The database path leads into that same folder, which is how this process comes upon the broken
  // file.
  opt.env = proc::withEnv({}, {"TAVIO_ADDR=127.0.0.1:0", "TAVIO_DB_PATH=" + (server.dataDir() / "tavio-demo.db").string()});
  auto res = proc::run(Context::background().withTimeout(std::chrono::seconds(10)), opt);
  EXPECT_FALSE(res.exit.success());
  EXPECT_EQ(readFile(server.dataDir() / "demo-secrets.json"), "{not json");
}

TEST(DemoServerSettings, TheSettingsFileReplacesCapabilitiesConfigurationAndReleases) {
  DemoServer server;
  writeFile(server.dir() / "settings.json", R"({
    "capabilities": {"vision": {"enabled": false, "message": "视觉模型维护中，请稍后再试"},
                     "video_profiles": [{"id": "seedance", "label": "Seedance", "available": false}]},
    "client_config": {"revision": 7, "config": {"modules": {"VIDEO_CLONE": false}, "fields": {"drama-video": {"duration_seconds": {"fixed": 30}}}}},
    "releases": {"latest": {"id": 9, "version_code": 600, "version_name": "0.6.0", "download_url": "", "sha256": "",
                            "force_update": false, "changelog": "- 新版", "published_at": "2025-07-01T00:00:00Z"},
                 "notices": []}
  })");
  // Set before start(), as a running process would not see the change.
  server.env()["TAVIO_DEMO_SETTINGS_FILE"] = (server.dir() / "settings.json").string();
  server.start();
  std::string token = server.login("13400000004");

  Answer caps = server.get("/api/v1/ai/capabilities", token);
  ASSERT_TRUE(caps.ok());
  EXPECT_FALSE(caps.data["vision"].get<bool>());
  // The settings name only vision, so text has to keep its default: an entry in the file changes
  // that capability and leaves the others alone.
  EXPECT_TRUE(caps.data["text"].get<bool>());
  // Without this flag a list that lacks the vision entry would pass, as none of the checks in the
  // loop would run.
  bool found = false;
  for (const Json& c : caps.data["capabilities"])
    if (c["id"] == "vision") {
      found = true;
      EXPECT_EQ(c["state"], "unavailable");
      EXPECT_EQ(c["message"], "视觉模型维护中，请稍后再试");
    }
  EXPECT_TRUE(found);
  EXPECT_EQ(caps.data["video_profiles"][0]["id"], "seedance");

  // The gate holds on the server too: a vision task is refused with the capability's sentence.
  Answer vision = server.post("/api/v1/ai/script/generate",
                              {{"task", "analyze"},
                               {"prompt", "你是短视频爆款拆解专家\n镜头资料：[]"},
                               {"images", {"data:image/jpeg;base64," + crypto::base64Encode(jpegFrame(32, 32))}},
                               {"project_type", "VIDEO_CLONE"}},
                              token);
  EXPECT_EQ(vision.status, 403);
  EXPECT_EQ(vision.code, "CAPABILITY_DISABLED");
  EXPECT_EQ(vision.message, "视觉模型维护中，请稍后再试");

  // Revision 0 is behind the 7 in the file, so the answer has to carry the configuration itself.
  Answer cfg = server.get("/api/v1/client/config?revision=0", token);
  EXPECT_EQ(cfg.data["revision"], 7);
  EXPECT_EQ(cfg.data["config"]["modules"]["VIDEO_CLONE"], false);
  // The release calls are made without a token, unlike the configuration call above.
  EXPECT_EQ(server.get("/api/v1/releases/latest").data["version_name"], "0.6.0");
  Answer notices = server.get("/api/v1/releases/changelogs?limit=50");
  EXPECT_TRUE(notices.ok());
  // The type is checked as well because a JSON null also counts as empty.
  EXPECT_TRUE(notices.data.is_array() && notices.data.empty()) << "no notices: an empty list, never null";
}

}  // namespace
}  // namespace tavio::test
