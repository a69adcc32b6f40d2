// Test support: every test program runs with its own HOME and XDG folders
// (under TAVIO_TEST_HOME, made fresh at start), so no test touches the user's
// files or another test's.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tavio::test {

namespace fs = std::filesystem;

// The per-program home folder (fresh for each run of the test program).
fs::path home();
// A new empty folder under the home, unique per call.
fs::path tempDir(const std::string& name = "t");
// The source tree and the build tree.
fs::path sourceDir();
fs::path buildDir();
// Writes a file (creating its folders).
void writeFile(const fs::path& p, const std::string& bytes);
std::string readFile(const fs::path& p);
// Runs a shell command line for fixture making (never for the code under test);
// returns its exit status.
int shell(const std::string& cmd);
// Fails the test with a clear message when a tool is missing.
void requireTool(const std::string& name);

// depth copies of open, then inner, then depth copies of close: a JSON text
// nested depth levels deep (nested(2, "[", "]") is "[[1]]").
std::string nested(int depth, std::string_view open, std::string_view close, std::string_view inner = "1");

}  // namespace tavio::test
