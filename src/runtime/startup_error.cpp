#include <cstdio>
#include <string>

#include "runtime/runtime.h"
#include "runtime/startup_dialog.h"

namespace tavio::runtime {

#ifndef TAVIO_RUNTIME_GTK
bool presentStartupDialog(const std::string&, const std::string&) { return false; }
#endif

void showStartupError(const Error& err) {
  static const std::string caption = "TavioAI漫剧启动失败";
  // The terminal (and a log of standard error) keeps the text in every case.
  std::fprintf(stderr, "%s：%s\n", caption.c_str(), err.message().c_str());
  std::fflush(stderr);
  presentStartupDialog(caption, err.message());
}

}  // namespace tavio::runtime
