#include "shell/entry.h"

#include "app/app.h"

namespace tavio::shell {

int runProgram(int argc, char** argv) {
  app::App a;
  a.startup(Context::background());
  a.shutdown();
  return 0;
}

}  // namespace tavio::shell
