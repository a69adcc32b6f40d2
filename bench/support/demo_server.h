// Starts the built demo server (TAVIO_SERVER_BIN) on a free port with its
// data in `dir`; it writes the port it took to dir/port.
#pragma once

#include <cstdlib>
#include <filesystem>

#include "core/context.h"
#include "core/error.h"
#include "core/process.h"

namespace tavio::bench {

inline Result<proc::Child> spawnDemoServer(const std::filesystem::path& dir) {
  const char* bin = std::getenv("TAVIO_SERVER_BIN");
  if (!bin) return fail(std::string("TAVIO_SERVER_BIN is not set"));
  proc::Options opt;
  opt.program = bin;
  opt.env = proc::withEnv(proc::currentEnvironment(),
                          {"TAVIO_ENV=demo", "TAVIO_ADDR=127.0.0.1:0", "TAVIO_PORT_FILE=" + (dir / "port").string(),
                           "TAVIO_DB_PATH=" + (dir / "data" / "tavio-demo.db").string()});
  opt.stdoutTo = proc::Sink::null();
  opt.stderrTo = proc::Sink::appendTo((dir / "stderr.log").string());
  return proc::spawn(Context::background(), opt);
}

}  // namespace tavio::bench
