// Reading the recogniser's result lines, choosing the stream that holds them,
// the error tail, the failure the user reads, the thread count and where the program is found.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "aiclient/sherpa_transcriber.h"
#include "apiclient/cloud.h"
#include "test_env.h"

namespace tavio::aiclient {
namespace {

TEST(ParseSherpaSegments, LinesBecomeCuesOnTheVideoTimeLine) {
  struct Row {
    const char* what;
    const char* output;
    double offset, length;
    const char* error;  // empty: success
    std::vector<ASRCue> cues;
  };
  // Times are relative to a piece of the given length and are moved by its offset: 0.50 with
  // offset 120 becomes 120.5. An end of 120.55 in a 120 s piece is cut to 120, so the cue ends at
  // 240, while 120.61 is an error. A line starting at 120.20 is dropped, yet it still counts for
  // the order, so 120.10 after it is refused.
  const std::vector<Row> rows = {
      {"tags stripped, offset added", "0.50 -- 2.25: <|zh|><|NEUTRAL|>你好。\n", 120, 120, "", {{120.5, 122.25, "你好。"}}},
      {"CRLF and blank lines", "\r\n1.0 -- 2.0: 甲\r\n\r\n  3.0 -- 4.5: 乙  \r\n", 0, 120, "",
       {{1, 2, "甲"}, {3, 4.5, "乙"}}},
      {"end inside the padding is clipped", "119.00 -- 120.55: 尾\n", 120, 120, "", {{239, 240, "尾"}}},
      {"end past the padding", "119.00 -- 120.61: 尾\n", 120, 120, "语音识别返回的台词时间戳无效", {}},
      {"start in the padding dropped, still orders", "120.20 -- 120.40: 静\n120.10 -- 120.30: 早\n", 0, 120,
       "语音识别返回的台词时间戳无效", {}},
      {"only tags dropped", "1.0 -- 2.0: <|zh|><|EMO_UNKNOWN|>\n2.0 -- 3.0: 好\n", 0, 120, "", {{2, 3, "好"}}},
      {"equal starts allowed", "1.0 -- 2.0: 一\n1.0 -- 3.0: 二\n", 0, 120, "", {{1, 2, "一"}, {1, 3, "二"}}},
      {"decreasing start", "2.0 -- 3.0: 一\n1.0 -- 3.0: 二\n", 0, 120, "语音识别返回的台词时间戳无效", {}},
      {"start not before end", "2.0 -- 2.0: 一\n", 0, 120, "语音识别返回的台词时间戳无效", {}},
      {"a log line", "1.0 -- 2.0: 一\nStarted!\n", 0, 120, "语音识别返回的台词格式无效", {}},
      {"whole seconds are not the form", "1 -- 2: 一\n", 0, 120, "语音识别返回的台词格式无效", {}},
      {"nothing at all", "", 0, 120, "", {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto got = parseSherpaSegments(r.output, r.offset, r.length);
    // A row with an error text expects the whole output to be refused, even where an earlier line
    // was good.
    if (*r.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), r.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), r.cues.size());
    for (size_t i = 0; i < r.cues.size(); ++i) {
      EXPECT_DOUBLE_EQ((*got)[i].StartSeconds, r.cues[i].StartSeconds);
      EXPECT_DOUBLE_EQ((*got)[i].EndSeconds, r.cues[i].EndSeconds);
      EXPECT_EQ((*got)[i].Text, r.cues[i].Text);
    }
  }
}

TEST(ParseSherpaSegments, BoundsOfTheOutput) {
  // Line breaks alone make a text with no cue and no bad line, so size is the one thing that can
  // fail. One byte less is accepted.
  std::string big(kMaxSherpaOutput + 1, '\n');
  EXPECT_EQ(parseSherpaSegments(big, 0, 120).error().message(), "语音识别结果过大");
  big.pop_back();
  EXPECT_TRUE(parseSherpaSegments(big, 0, 120));
  // The time stamp adds 12 characters to a text that already fills the limit. The line has no line
  // break at its end, so an unfinished last line is measured too.
  std::string longLine = "1.0 -- 2.0: " + std::string(kMaxSherpaLine, 'x');
  EXPECT_EQ(parseSherpaSegments(longLine, 0, 120).error().message(), "无法读取语音识别结果");
}

TEST(SherpaResultLines, StandardErrorIsReadOnlyWhenStandardOutputIsBlank) {
  // Holds two result lines between log lines, to show that the lines are picked out one by one and
  // keep their order.
  const std::string err = "OfflineRecognizerConfig(...)\nStarted\n0.50 -- 2.25: 你好\nnum threads: 2\n3.00 -- 4.00: 再见\n";
  // Both streams hold results here, and those of the standard output win without being mixed with
  // the others.
  EXPECT_EQ(sherpaResultLines("1.00 -- 2.00: 甲\n", err), "1.00 -- 2.00: 甲\n");
  EXPECT_EQ(sherpaResultLines(" \n", err), "0.50 -- 2.25: 你好\n3.00 -- 4.00: 再见\n");
  // Without result lines anywhere the standard output stays the answer.
  EXPECT_EQ(sherpaResultLines("", "Started\nDone\n"), "");
}

TEST(BoundedSherpaError, KeepsTheLastBytesOrTheRunError) {
  // The text is 3000 bytes, and the last 1500 are exactly the run of 'b'. The blanks around it are
  // trimmed before the cut, or the line break would take one of those bytes.
  std::string text = std::string(1500, 'a') + std::string(1500, 'b');
  EXPECT_EQ(boundedSherpaError("  " + text + "\n", Error("exit status 1")), std::string(1500, 'b'));
  // Blank output explains nothing, so the error of the run itself is used.
  EXPECT_EQ(boundedSherpaError(" \n", Error("exit status 1")), "exit status 1");
  // The cut never splits a character.
  std::string cjk;
  // Each character takes 3 bytes in UTF-8, so the text has 1800 bytes and its last 1500 are 500
  // whole characters.
  for (int i = 0; i < 600; ++i) cjk += "语";
  std::string tail = boundedSherpaError(cjk, Error("x"));
  EXPECT_EQ(tail.size(), 1500u);
}

// The user reads the recogniser's own sentence, or ours when it gave none;
// the program's log gets what it wrote, the runtime's words included.
TEST(SherpaFailure, TheUserReadsASentenceAndTheLogTheRuntimesWords) {
  std::vector<std::string> logged;
  // The sink writes into a local vector by reference, so it has to be removed before the test
  // returns.
  apiclient::setLogSink([&](std::string_view l) { logged.emplace_back(l); });
  struct Row {
    const char* what;
    std::string err;
    std::string shown;  // after "本地语音识别失败："
  };
  const std::string unexplained = kSherpaUnexplained;
  // The first row shows its opening sentence and keeps the runtime's English lines from the user.
  // English alone, a character cut off after two of its three bytes, and a blank text get the
  // fixed sentence. So does the long line, although it ends in a Chinese character.
  const Row rows[] = {
      {"the sentence, then the runtime's words",
       "语音模型文件无法读取，请重新下载语音模型\nthe speech runtime refused the recognition model \"model.int8.onnx\"\n"
       "Protobuf parsing failed.\n",
       "语音模型文件无法读取，请重新下载语音模型"},
      {"a sentence alone, in spaces", "  语音运行库意外退出，请重试 \r\n", "语音运行库意外退出，请重试"},
      {"English only", "Segmentation fault\n", unexplained},
      {"one long line", std::string(3000, 'e') + "语", unexplained},
      {"a cut character", "语音\xe8\xaf\n", unexplained},
      {"nothing", " \n", unexplained},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    logged.clear();
    Error e = sherpaFailure(r.err, Error("exit status 1"));
    EXPECT_EQ(e.message(), "本地语音识别失败：" + r.shown);
    ASSERT_EQ(logged.size(), 1u);
    // The log gets the bounded tail of the raw output even where the user sees the fixed sentence.
    EXPECT_EQ(logged[0], "本地语音识别失败：" + boundedSherpaError(r.err, Error("exit status 1")));
  }
  apiclient::setLogSink(nullptr);
}

TEST(SherpaThreads, HalfTheProcessorsFromOneToFour) {
  // Half the count is rounded down and then kept between 1 and 4: 3 gives 1, 6 gives 3, and 16
  // would give 8 but stops at 4.
  for (auto [cpus, want] : {std::pair{1, 1}, {2, 1}, {3, 1}, {6, 3}, {8, 4}, {16, 4}}) {
    EXPECT_EQ(sherpaThreads(cpus), want) << cpus;
  }
}

TEST(SherpaExecutableSearch, VariableFirstThenWorkingFolderAndFiveParents) {
  namespace fs = std::filesystem;
  // The working folder is reported with links resolved, so the base is resolved too; otherwise the
  // same place could compare as two different texts.
  fs::path base = fs::canonical(test::tempDir("search"));
  fs::path deep = base / "a" / "b" / "c" / "d" / "e";
  fs::create_directories(deep / "f");
  auto place = [](const fs::path& root) {
    fs::path p = root / ".tools" / "sherpa-onnx" / "runtime" / kSherpaProgram;
    test::writeFile(p, "x");
    return p.string();
  };
  // The working folder belongs to the whole process, so it is saved here and put back at the end
  // for the tests that follow.
  fs::path old = fs::current_path();
  ::unsetenv("TAVIO_SHERPA_EXECUTABLE");
  fs::current_path(deep / "f");  // six folders up from f is base's parent
  EXPECT_EQ(SherpaExecutable(), "") << "nothing placed yet";
  // From e the five parents are d, c, b, a and base, so a program in base is just within reach.
  fs::current_path(deep);
  std::string atBase = place(base);  // five parents up from deep
  EXPECT_EQ(SherpaExecutable(), atBase);
  fs::current_path(deep / "f");
  EXPECT_EQ(SherpaExecutable(), "") << "base is the sixth parent of f";
  // With programs at two levels the closer folder wins, here the direct parent of f.
  std::string nearer = place(deep);
  EXPECT_EQ(SherpaExecutable(), nearer);
  ::setenv("TAVIO_SHERPA_EXECUTABLE", "/no/such/program", 1);
  EXPECT_EQ(SherpaExecutable(), "/no/such/program") << "the variable is taken without a test";
  ::unsetenv("TAVIO_SHERPA_EXECUTABLE");
  fs::current_path(old);
}

}  // namespace
}  // namespace tavio::aiclient
