/*
 * Pins three small core helpers: errors that stay identifiable through wrapping, printf-like
 * formatting, and contexts whose cancellation or deadline reaches waiting code.
 */
#include <gtest/gtest.h>

#include "core/context.h"
#include "core/error.h"
#include "core/format.h"

using namespace tavio;

namespace {
const ErrorId ErrSample{"样例错误"};
}

TEST(Errors, SentinelStaysRecognisableAfterTwoWraps) {
  Error base(ErrSample);
  Error once = errorf("读取失败: %w", base);
  Error twice = errorf("任务失败: %w", once);
  EXPECT_TRUE(is(twice, ErrSample));
  EXPECT_FALSE(is(twice, ErrCanceled));
  EXPECT_EQ(twice.message(), "任务失败: 读取失败: 样例错误");
}

TEST(Format, VerbsOfMessageTemplates) {
  struct Row {
    std::string got, want;
  };
  // A missing argument puts a marker in the text instead of failing, and %v writes 60.0 without a
  // fraction while %.1f keeps it.
  Row rows[] = {
      {format("%s=%d", "a", 5), "a=5"},
      {format("%02d:%02d", 3, 7), "03:07"},
      {format("%.3f", 1.23456), "1.235"},
      {format("%.1f", 2.0), "2.0"},
      {format("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {format("%x", 255), "ff"},
      {format("%v", 60.0), "60"},
      {format("%v", 0.1), "0.1"},
      {format("%d%%", 50), "50%"},
      {format("%5s|%-5s|", "ab", "cd"), "   ab|cd   |"},
      {format("%v", true), "true"},
      {format("%d", -42), "-42"},
      {format("%s %s", "only"), "only %!s(MISSING)"},
  };
  for (size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(rows[i].got, rows[i].want) << "row " << i;
}

TEST(ContextTree, CancelReachesDescendantsAndCallbacks) {
  Context root = Context::background();
  Context a = root.child();
  Context b = a.child();
  int called = 0;
  b.onCancel([&] { ++called; });
  EXPECT_FALSE(b.done());
  // Cancelling goes down the tree only, so root stays live. The counter is read without waiting,
  // so the callback must have run before cancel() returns.
  a.cancel();
  EXPECT_TRUE(b.done());
  EXPECT_FALSE(root.done());
  EXPECT_EQ(called, 1);
  ASSERT_TRUE(b.err());
  EXPECT_TRUE(is(*b.err(), ErrCanceled));
}

TEST(ContextTree, DeadlineCancelsWithItsOwnError) {
  Context c = Context::background().withTimeout(std::chrono::milliseconds(20));
  // The 20 ms deadline ends the five-second sleep early, which is what the false result reports.
  EXPECT_FALSE(c.sleepFor(std::chrono::seconds(5)));
  ASSERT_TRUE(c.err());
  EXPECT_TRUE(is(*c.err(), ErrDeadlineExceeded));
}
