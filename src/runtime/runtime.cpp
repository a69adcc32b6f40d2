/*
 * Prepares the environment at start-up and, where the installation carries a server, may start it
 * and hand back a Cleanup that stops it. prepareBundledRuntime drives this: it fills the model
 * variables, then either takes the cloud branch or works out the folders, sets the client
 * variables, loads the secrets and probes the port. Only a Down answer leads to
 * startBundledServer, which polls until the right proof arrives. Order matters: the folders must
 * exist before secrets and logs are written into them, and the server's environment is copied from
 * env after the client variables are set.
 */
#include "runtime/runtime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "config/config.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/files.h"
#include "core/format.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/utf8.h"
#include "platform/folders.h"
#include "runtime/health.h"
#include "runtime/secrets.h"

#ifndef TAVIO_BUILTIN_SERVER_URL
// The build can define this itself; a non-empty value makes isCloudEdition true and sends
// prepareBundledRuntime down the cloud branch.
#define TAVIO_BUILTIN_SERVER_URL ""
#endif
#ifndef TAVIO_BUILTIN_TRANSCRIBER_HOME
#define TAVIO_BUILTIN_TRANSCRIBER_HOME ""
#endif
#ifndef TAVIO_BUILTIN_MODEL_CONFIG_DIR
#define TAVIO_BUILTIN_MODEL_CONFIG_DIR ""
#endif
#ifndef TAVIO_CUSTOMER_MODEL_CONFIG
#define TAVIO_CUSTOMER_MODEL_CONFIG ""
#endif

namespace tavio::runtime {

// A demo server that this process started. Its reaper thread waits for the
// exit; `stop` ends it at most once.
class BundledServer {
 public:
  explicit BundledServer(proc::Child child) : child_(std::move(child)) {}

  pid_t pid() const { return child_.pid(); }
  const proc::RunResult* waitFor(std::chrono::milliseconds d) const { return child_.waitFor(d); }

  void stop() {
    // A second caller blocks here until the first has finished, then returns without sending any
    // signal.
    std::call_once(once_, [this] {
      if (child_.exited()) return;
      const auto grace = clock::scaled(kServerStopGrace);
      child_.kill(SIGTERM);
      if (child_.waitFor(grace)) return;
      child_.kill(SIGKILL);
      // Nominally 3000 - 2000 = 1000 ms remain after SIGKILL, so both waits together stay within
      // kServerStopWait.
      child_.waitFor(clock::scaled(kServerStopWait) - grace);
    });
  }

 private:
  proc::Child child_;
  std::once_flag once_;
};

Cleanup& Cleanup::operator=(Cleanup&& other) noexcept {
  // The server held so far is stopped before its place is taken. Without the self check, assigning
  // an object to itself would stop its own server.
  if (this != &other) {
    (*this)();
    server_ = std::move(other.server_);
  }
  return *this;
}

Cleanup::~Cleanup() { (*this)(); }

void Cleanup::operator()() {
  // Moving out empties server_ first, so a second call finds nothing to stop and serverPid gives
  // nullopt from then on.
  if (auto s = std::move(server_)) s->stop();
}

std::optional<pid_t> Cleanup::serverPid() const {
  if (!server_) return std::nullopt;
  return server_->pid();
}

BuildSettings defaultBuildSettings() {
  return BuildSettings{TAVIO_BUILTIN_SERVER_URL, TAVIO_BUILTIN_TRANSCRIBER_HOME, TAVIO_BUILTIN_MODEL_CONFIG_DIR,
                       TAVIO_CUSTOMER_MODEL_CONFIG};
}

void configureBundledModelRuntime(const BuildSettings& build, Environment& env) {
  const std::pair<const char*, const std::string*> pairs[] = {
      {"TAVIO_TRANSCRIBER_HOME", &build.transcriberHome},
      {"TAVIO_MODEL_CONFIG_DIR", &build.modelConfigDir},
  };
  for (const auto& [var, setting] : pairs) {
    if (setting->empty() || !env.value(var).empty()) continue;
    // With the error_code form, a path that cannot be examined is skipped instead of throwing.
    std::error_code ec;
    if (!fs::is_directory(*setting, ec)) continue;
    (void)env.set(var, *setting);
  }
}

namespace {

// Returned in both editions when neither XDG_DATA_HOME nor HOME holds an absolute path.
constexpr std::string_view kLocalDataUnset = "LOCALAPPDATA 未设置，无法初始化安装版数据目录";
constexpr std::string_view kAppFolder = platform::kAppFolderName;

// An environment variable that names an absolute folder.
std::optional<fs::path> absoluteVar(const Environment& env, const char* key) {
  std::string v = env.value(key);
  if (v.empty() || v.front() != '/') return std::nullopt;
  return fs::path(v);
}

// A relative value counts as unset: with XDG_DATA_HOME=data and HOME=/home/u, the data folder
// becomes /home/u/.local/share.
std::optional<fs::path> xdgOrHome(const Environment& env, const char* var, const char* underHome) {
  if (auto p = absoluteVar(env, var)) return p;
  if (auto h = absoluteVar(env, "HOME")) return *h / underHome;
  return std::nullopt;
}

// The storage root that the client's saved configuration names once the user
// moved it there: nullopt when there is no file, when it names the default
// root, or when it does not read as the configuration (nothing is decided on
// a guess). Reads only.
std::optional<std::string> movedStorageRoot(const fs::path& configFile) {
  auto saved = config::ReadConfigFile(configFile);
  if (!saved || config::IsDefaultStoragePath(saved->StoragePath)) return std::nullopt;
  return std::move(saved->StoragePath);
}

// The edition's storage folder, or the root the user moved it to: a move
// saves its root in the configuration, and that root stays the root after a
// restart.
std::string storageRoot(const fs::path& configFile, const fs::path& editionFolder) {
  return movedStorageRoot(configFile).value_or(editionFolder.string());
}

Result<fs::path> ownProgram() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(format("cannot find the program file: %s", ec.message()));
  return p;
}

bool isProgramFile(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Creates (0600) or opens for appending; the child gets its own descriptors.
Status touchLog(const fs::path& p) {
  // O_APPEND without O_TRUNC keeps the output of earlier starts. The mode applies only on
  // creation, so an existing log keeps its own.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return fail(format("open %s: %s", p.string(), files::errnoText(errno)));
  ::close(fd);
  return {};
}

std::string exitText(const proc::RunResult& r) {
  if (!r.status) return r.status.error().message();
  return format("exit status %d", r.exit.code);
}

struct DemoLayout {
  fs::path installRoot, serverDir, serverProgram;
  fs::path configDir, dataDir, serverDataDir, storageDir, uploadDir;
};

// Starts the server program and waits for its health answer.
Result<Cleanup> startBundledServer(const DemoLayout& l, std::vector<std::string> env, const HealthQuery& health,
                                   const std::string& defaultAddress) {
  const fs::path outLog = l.serverDataDir / "server.stdout.log";
  const fs::path errLog = l.serverDataDir / "server.stderr.log";
  // Opening both logs before the spawn means that an unwritable folder fails the start while there
  // is no process to stop yet.
  TRY_STATUS(touchLog(outLog));
  TRY_STATUS(touchLog(errLog));

  proc::Options o;
  o.program = l.serverProgram.string();
  o.env = std::move(env);
  o.cwd = l.serverDir.string();
  o.stdoutTo = proc::Sink::appendTo(outLog.string());
  o.stderrTo = proc::Sink::appendTo(errLog.string());
  auto child = proc::spawn(Context::background(), o);
  if (!child) return fail(errorf("启动本地 Demo 服务失败：%w", child.error()));
  auto server = std::make_shared<BundledServer>(std::move(*child));

  const auto roundWait = clock::scaled(kHealthRoundWait);
  // The check comes before the wait, so a quick server is accepted without delay. Nominally the 40
  // waits of 250 ms add up to 10 s, and the checks, at the default 500 ms each, to at most 20 s
  // more.
  for (int round = 0; round < kHealthRounds; ++round) {
    switch (checkBundledServer(health)) {
      case Health::Healthy:
        return Cleanup(server);
      case Health::Impostor:
        // No Cleanup is returned on this path, so the child has to be ended here.
        server->stop();
        return fail(format("本地 Demo 服务端口已被其他程序占用：%s", defaultAddress));
      case Health::Down:
        break;
    }
    // This wait is also the pause between checks; it ends early when the process exits, since
    // polling on would be pointless.
    if (const proc::RunResult* r = server->waitFor(roundWait))
      return fail(format("本地 Demo 服务提前退出：%v；日志位于 %s", exitText(*r), l.serverDataDir.string()));
  }
  server->stop();
  return fail(format("本地 Demo 服务启动超时；日志位于 %s", l.serverDataDir.string()));
}

}  // namespace

Result<Cleanup> prepareBundledRuntime(const RuntimeOptions& opt) {
  Environment& env = opt.env != nullptr ? *opt.env : processEnvironment();
  configureBundledModelRuntime(opt.build, env);

  auto program = opt.programPath ? opt.programPath() : ownProgram();
  // A failed lookup ends the preparation without an error, before either edition sets its client
  // variables.
  if (!program) return Cleanup();

  if (opt.build.isCloudEdition()) {
    auto data = xdgOrHome(env, "XDG_DATA_HOME", ".local/share");
    if (!data) return fail(std::string(kLocalDataUnset));
    // The configuration file the client will read: its folder is not set here.
    auto userConfig = xdgOrHome(env, "XDG_CONFIG_HOME", ".config");
    // A missing configuration home is passed on as nullopt here, while the local edition further
    // down needs one and returns an error.
    const fs::path configFile = config::ConfigFilePathFor(
        env.value("TAVIO_CLIENT_CONFIG_DIR"), userConfig ? std::optional(*userConfig / kAppFolder) : std::nullopt);
    const std::string root = storageRoot(configFile, *data / kAppFolder / "user_data");
    if (auto st = env.set("TAVIO_CLIENT_STORAGE_PATH", root); !st)
      return fail(errorf("设置云端版运行环境失败：%w", st.error()));
    return Cleanup();
  }

  DemoLayout l;
  // One step drops the file name and the next its folder: /opt/tavio/bin/client gives /opt/tavio,
  // and the server is looked for at /opt/tavio/server/tavio-server.
  l.installRoot = program->parent_path().parent_path();
  l.serverDir = l.installRoot / "server";
  l.serverProgram = l.serverDir / "tavio-server";
  if (!isProgramFile(l.serverProgram)) return Cleanup();

  // When both are given, those folders stand and no server is started. When just one is given,
  // both are replaced further down.
  if (!env.value("TAVIO_CLIENT_CONFIG_DIR").empty() && !env.value("TAVIO_CLIENT_STORAGE_PATH").empty())
    return Cleanup();

  // Done before any folder is made, so a setting that cannot be decoded fails the start without
  // touching the disk.
  TRY(std::vector<std::string> customerEnv, customerModelEnvironment(opt.build.customerModelConfig));

  auto localData = xdgOrHome(env, "XDG_DATA_HOME", ".local/share");
  if (!localData) return fail(std::string(kLocalDataUnset));
  auto userConfig = xdgOrHome(env, "XDG_CONFIG_HOME", ".config");
  if (!userConfig)
    return fail(errorf("获取用户配置目录失败：%w", Error("neither $XDG_CONFIG_HOME nor $HOME are defined")));

  l.configDir = *userConfig / kAppFolder;
  l.dataDir = *localData / kAppFolder;
  l.serverDataDir = l.dataDir / "server";
  l.storageDir = l.dataDir / "user_data";
  l.uploadDir = l.dataDir / "dev-uploads";
  // The secrets, logs, database and uploads go into these folders, so they are made first, with
  // access for the user alone.
  for (const fs::path* dir : {&l.configDir, &l.serverDataDir, &l.storageDir, &l.uploadDir})
    if (auto st = paths::mkdirAll(*dir, 0700); !st) return fail(errorf("创建安装版数据目录失败：%w", st.error()));

  const std::string listen = format("127.0.0.1:%d", opt.serverPort);
  const std::string defaultAddress = "http://" + listen;
  std::string serverURL = utf8::trim(env.value("TAVIO_CLIENT_SERVER_URL"));
  if (serverURL.empty()) serverURL = defaultAddress;

  // The client's own environment gets only its folders and its address.
  const std::pair<const char*, std::string> clientVars[] = {
      {"TAVIO_CLIENT_CONFIG_DIR", l.configDir.string()},
      {"TAVIO_CLIENT_STORAGE_PATH", storageRoot(l.configDir / config::kConfigFileName, l.storageDir)},
      {"TAVIO_CLIENT_SERVER_URL", serverURL},
  };
  for (const auto& [key, value] : clientVars)
    if (auto st = env.set(key, value); !st) return fail(errorf("设置安装版运行环境失败：%w", st.error()));

  // The comparison is by text, so another spelling of the same address, such as one with a
  // trailing slash, counts as a different server and nothing is started.
  if (serverURL != defaultAddress) return Cleanup();

  TRY(DemoSecrets secrets, loadOrCreateDemoSecrets(l.serverDataDir));

  // The server's variables, and its secrets, live only in its own environment.
  std::vector<std::string> serverEnv = proc::withoutEnv(env.entries(), {"TAVIO_AI_PROVIDER"});
  serverEnv = proc::withEnv(std::move(serverEnv),
                            {
                                "TAVIO_ENV=demo",
                                "TAVIO_ADDR=" + listen,
                                "TAVIO_PUBLIC_BASE_URL=" + defaultAddress,
                                "TAVIO_DEV_SMS_CODE=" + secrets.smsCode,
                                "TAVIO_JWT_SECRET=" + secrets.jwtSecret,
                                "TAVIO_HEALTH_KEY=" + secrets.healthKey,
                                "TAVIO_DB_PATH=" + (l.serverDataDir / "tavio-demo.db").string(),
                                "TAVIO_ADMIN_HTML=" + (l.serverDir / "web-admin" / "index.html").string(),
                                "TAVIO_DEV_UPLOAD_DIR=" + l.uploadDir.string(),
                            });
  // The inherited TAVIO_AI_PROVIDER was removed above, so a value from the user's shell does not
  // choose the provider. The folder may come from the build setting, through
  // configureBundledModelRuntime, or from the environment.
  if (!env.value("TAVIO_MODEL_CONFIG_DIR").empty())
    serverEnv = proc::withEnv(std::move(serverEnv), {"TAVIO_AI_PROVIDER=configured-model"});
  serverEnv = proc::withEnv(std::move(serverEnv), customerEnv);

  HealthQuery health;
  health.port = opt.serverPort;
  health.healthKey = secrets.healthKey;
  // With a customer model, a server counts as healthy only when it offers text and vision, both in
  // the probe here and in the polling after a start.
  health.customerModel = !opt.build.customerModelConfig.empty();
  health.timeout = opt.healthTimeout;
  // Probing first keeps a second server from being launched beside one that already answers with
  // the right key.
  switch (checkBundledServer(health)) {
    case Health::Healthy:
      return Cleanup();  // an earlier start's server: used, and left running
    case Health::Impostor:
      return fail(format("本地 Demo 服务端口已被其他程序占用：%s", defaultAddress));
    case Health::Down:
      break;
  }
  return startBundledServer(l, std::move(serverEnv), health, defaultAddress);
}

}  // namespace tavio::runtime
