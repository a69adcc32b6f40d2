// The test variant of the program: the release program plus the test hooks.
#include "shell/host.h"
#include "testhooks/hooks.h"

int main(int argc, char** argv) {
  tavio::shell::ProgramOptions opts;
  tavio::testhooks::install(opts);
  return tavio::shell::runProgram(argc, argv, opts);
}
