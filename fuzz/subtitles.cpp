// Subtitles: SRT files written from timed lines (the file must hold exactly
// the cues it was given), SRT time codes, subtitle paths inside ffmpeg filter
// graphs, and the speech recogniser's result lines that become cues.
#include <fstream>
#include <iterator>

#include "aiclient/sherpa_transcriber.h"
#include "fuzz_support.h"
#include "media/filters.h"
#include "media/srt.h"

using namespace tavio;

namespace {

std::int64_t number(fuzz::Input& in, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | in.byte();
  return static_cast<std::int64_t>(v);
}

// The cues of an SRT text as (number, time line) pairs: blocks that end at a
// blank line, each a number, a time line and at least one line of text.
std::vector<std::pair<std::string, std::string>> readCues(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> cues;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find("\n\n", pos);
    FUZZ_CHECK(end != std::string_view::npos);
    std::string_view block = text.substr(pos, end - pos);
    std::size_t a = block.find('\n');
    FUZZ_CHECK(a != std::string_view::npos);
    std::size_t b = block.find('\n', a + 1);
    FUZZ_CHECK(b != std::string_view::npos && b + 1 < block.size());
    cues.emplace_back(std::string(block.substr(0, a)), std::string(block.substr(a + 1, b - a - 1)));
    pos = end + 2;
  }
  return cues;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::uint8_t choice = in.byte() % 4;
  switch (choice) {
    case 0: {
      std::vector<media::SubtitleCue> cues;
      while (!in.empty() && cues.size() < 64) {
        media::SubtitleCue c;
        c.StartMS = number(in, 3) - 1000;
        c.EndMS = c.StartMS + number(in, 2) - 100;
        c.Text = std::string(in.text());
        cues.push_back(std::move(c));
      }
      const std::string path = (fuzz::scratch() / "subtitles" / "project.srt").string();
      std::filesystem::remove(path);
      auto st = media::GenerateSRT(path, cues);
      if (!st) {
        FUZZ_CHECK(!st.error().message().empty());
        FUZZ_CHECK(!std::filesystem::exists(path));
        break;
      }
      std::ifstream f(path, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      FUZZ_CHECK(text.starts_with("\xEF\xBB\xBF"));
      // The file holds exactly the cues given, numbered from 1, at their times.
      auto read = readCues(std::string_view(text).substr(3));
      FUZZ_CHECK(read.size() == cues.size());
      for (std::size_t i = 0; i < cues.size(); ++i) {
        FUZZ_CHECK(read[i].first == std::to_string(i + 1));
        FUZZ_CHECK(read[i].second == media::srtTime(cues[i].StartMS) + " --> " + media::srtTime(cues[i].EndMS));
      }
      break;
    }
    case 1: {
      std::int64_t ms = number(in, 8);
      std::string t = media::srtTime(ms);
      FUZZ_CHECK(t.size() >= 12);
      FUZZ_CHECK(t[t.size() - 4] == ',');
      break;
    }
    case 2: {
      std::string path(in.rest());
      std::string escaped = media::escapeFilterPath(path);
      FUZZ_CHECK(escaped.size() >= path.size());
      (void)media::subtitleFilter(path, {.path = "/usr/share/fonts/x.ttc", .family = "Noto Sans CJK SC"});
      (void)media::filterChain(path, true);
      break;
    }
    case 3: {
      double offset = static_cast<double>(number(in, 2)) / 10;
      double chunk = static_cast<double>(number(in, 2)) / 10;
      std::string_view err = in.text();
      std::string lines = aiclient::sherpaResultLines(in.rest(), err);
      auto cues = aiclient::parseSherpaSegments(lines, offset, chunk);
      if (!cues) {
        FUZZ_CHECK(!cues.error().message().empty());
        break;
      }
      for (const auto& c : *cues) {
        FUZZ_CHECK(c.StartSeconds <= c.EndSeconds);
        FUZZ_CHECK(c.StartSeconds >= offset && c.EndSeconds <= offset + chunk);
      }
      break;
    }
  }
  return 0;
}
