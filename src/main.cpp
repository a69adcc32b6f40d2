// The process entry of the desktop program.
#include "shell/entry.h"

int main(int argc, char** argv) { return tavio::shell::runProgram(argc, argv); }
