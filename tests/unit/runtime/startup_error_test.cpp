/*
 * Checks that showStartupError, without any display variable, writes the prefixed message and one
 * newline to standard error.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "runtime/runtime.h"

using namespace tavio;

TEST(StartupError, WithoutADisplayTheTextGoesToStandardError) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ::testing::internal::CaptureStderr();
  runtime::showStartupError(Error("本地 Demo 服务启动超时；日志位于 /x"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "TavioAI漫剧启动失败：本地 Demo 服务启动超时；日志位于 /x\n");
}
