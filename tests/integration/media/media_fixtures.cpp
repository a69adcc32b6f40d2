/*
 * Makes small clips by running ffmpeg on its synthetic lavfi sources, and reads files back as
 * ffprobe JSON or as raw decoded pixels. The makers build one argument list, inputs first, then
 * stream maps, then codecs and the output path, and hand it to a shared runner that fails the test
 * on error. The readers start from the probed JSON, which small accessors search; an absent field
 * comes back as an empty string or 0, so the caller's own expectation fails. No state is kept
 * between calls.
 */
#include "media_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "core/context.h"
#include "core/format.h"
#include "core/process.h"

namespace tavio::mediatest {

namespace {

proc::RunResult tool(const std::string& program, std::vector<std::string> args) {
  proc::Options o;
  o.program = program;
  o.args = std::move(args);
  // Raw frames come back through this captured output, so the limit is 256 MiB; one 720 x 1280
  // grey frame is already 921600 bytes.
  o.maxOutputBytes = 256u << 20;
  return proc::run(Context::background(), o);
}

void runFfmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"-v", "error", "-y"});
  auto r = tool("ffmpeg", args);
  // ASSERT_TRUE needs a void function and leaves just this one: the makers still return their
  // path, with the test marked as failed.
  ASSERT_TRUE(r.ok()) << "fixture: " << r.err;
}

std::string n(double v) { return format("%g", v); }

}  // namespace

fs::path makeClip(const fs::path& path, const ClipSpec& s) {
  fs::create_directories(path.parent_path());
  std::vector<std::string> a;
  // The first option of a lavfi source follows "=", later ones ":". So "testsrc2" becomes
  // "testsrc2=s=64x48:r=25:d=1" and "color=red" becomes "color=red:s=64x48:r=25:d=1".
  std::string src = s.video.find('=') == std::string::npos ? s.video + "=" : s.video + ":";
  a.insert(a.end(), {"-f", "lavfi", "-i",
                     src + format("s=%dx%d:r=%d:d=%s", s.width, s.height, s.fps, n(s.seconds))});
  auto sine = [&](int freq) {
    a.insert(a.end(), {"-f", "lavfi", "-i", format("sine=f=%d:sample_rate=%d:d=%s", freq, s.sampleRate, n(s.seconds))});
  };
  if (s.sound != Sound::None) sine(440);
  if (s.sound == Sound::MonoAndStereo) sine(660);
  // The inputs must all be listed by now, as the maps count them: 0 is the picture, 1 the 440 Hz
  // tone, 2 the 660 Hz tone. Without maps ffmpeg would keep a single audio stream.
  a.insert(a.end(), {"-map", "0:v"});
  switch (s.sound) {
    case Sound::None:
      break;
    case Sound::Mono:
      a.insert(a.end(), {"-map", "1:a", "-ac:a:0", "1"});
      break;
    case Sound::Stereo:
      a.insert(a.end(), {"-map", "1:a", "-ac:a:0", "2"});
      break;
    case Sound::MonoAndStereo:
      a.insert(a.end(), {"-map", "1:a", "-map", "2:a", "-ac:a:0", "1", "-ac:a:1", "2"});
      break;
  }
  a.insert(a.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", s.pixFmt, "-c:a", "aac"});
  if (s.rotate == 0) {
    a.push_back(path.string());
    runFfmpeg(a);
    return path;
  }
  // The display rotation is only recorded when the stream is copied.
  fs::path plain = path.string() + ".plain.mp4";
  a.push_back(plain.string());
  runFfmpeg(a);
  runFfmpeg({"-i", plain.string(), "-c", "copy", "-metadata:s:v:0", format("rotate=%d", s.rotate), path.string()});
  // Tests compare whole folder listings, so the intermediate file must not stay beside the clip.
  fs::remove(plain);
  return path;
}

// Each segment is its own input, and the graph joins them in order: three segments give
// "[0:v][1:v][2:v]concat=n=3:v=1:a=0[v]".
fs::path makeColourCuts(const fs::path& path, const std::vector<std::pair<std::string, double>>& segments, int fps) {
  fs::create_directories(path.parent_path());
  std::vector<std::string> a;
  std::string graph;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    a.insert(a.end(), {"-f", "lavfi", "-i",
                       format("color=%s:s=64x48:r=%d:d=%s", segments[i].first, fps, n(segments[i].second))});
    graph += format("[%d:v]", i);
  }
  graph += format("concat=n=%d:v=1:a=0[v]", segments.size());
  a.insert(a.end(), {"-filter_complex", graph, "-map", "[v]", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                     "yuv420p", path.string()});
  runFfmpeg(a);
  return path;
}

// A still image is read by the image-sequence reader: keep a "%" of its path literal.
static std::vector<std::string> inputOf(const fs::path& path) {
  std::string ext = path.extension().string();
  if (ext == ".jpg" || ext == ".png") return {"-f", "image2", "-pattern_type", "none", "-i", path.string()};
  return {"-i", path.string()};
}

Json probe(const fs::path& path) {
  std::vector<std::string> args = {"-v", "error", "-show_format", "-show_streams", "-of", "json"};
  for (auto& a : inputOf(path))
    if (a != "-i") args.push_back(a);
  auto r = tool("ffprobe", args);
  EXPECT_TRUE(r.ok()) << r.err;
  auto j = json::parse(r.out);
  EXPECT_TRUE(j) << r.out;
  return j ? *j : Json::object();
}

std::vector<Json> streamsOf(const Json& p, const std::string& type) {
  std::vector<Json> out;
  if (p.contains("streams"))
    for (const auto& s : p["streams"])
      if (s.value("codec_type", "") == type) out.push_back(s);
  return out;
}

double durationOf(const Json& p) {
  return p.contains("format") ? std::atof(p["format"].value("duration", "0").c_str()) : 0;
}

double streamDuration(const Json& s) { return std::atof(s.value("duration", "0").c_str()); }

std::string tag(const Json& p, const std::string& key) {
  if (!p.contains("format") || !p["format"].contains("tags")) return {};
  return p["format"]["tags"].value(key, "");
}

// ffprobe writes rates as fractions: "25/1" gives 25, "0/0" gives 0 instead of a division by zero,
// and a plain "30" is divided by 1.
double rate(const Json& s, const char* key) {
  std::string r = s.value(key, "0/1");
  auto slash = r.find('/');
  double den = slash == std::string::npos ? 1 : std::atof(r.substr(slash + 1).c_str());
  return den == 0 ? 0 : std::atof(r.substr(0, slash).c_str()) / den;
}

std::string decodeErrors(const fs::path& path) {
  auto r = tool("ffmpeg", {"-v", "error", "-i", path.string(), "-f", "null", "-"});
  // The prefix keeps a failed run apart from a clean decode even when the tool printed nothing.
  return r.ok() ? r.err : "exit: " + r.err;
}

std::vector<unsigned char> framePixels(const fs::path& path, double seconds, bool rgb) {
  std::vector<std::string> args = {"-v", "error", "-ss", format("%.3f", seconds)};
  for (auto& a : inputOf(path)) args.push_back(a);
  // The result holds width x height bytes, or three times that for RGB, with no header or row
  // padding.
  args.insert(args.end(), {"-frames:v", "1", "-f", "rawvideo", "-pix_fmt", rgb ? "rgb24" : "gray", "-"});
  auto r = tool("ffmpeg", args);
  EXPECT_TRUE(r.ok()) << r.err;
  return {r.out.begin(), r.out.end()};
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code a missing folder gives an empty list instead of an exception. Iteration
  // order is unspecified, hence the sort below.
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tavio::mediatest
