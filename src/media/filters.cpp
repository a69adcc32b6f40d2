/*
 * Builds the text that ffmpeg reads: filter chains for subtitles and the AI watermark, a graph
 * that replaces a stretch of video, and concat list files. filterChain() looks up one font and
 * passes it to both the subtitle and the watermark filter. For a font set by environment variable,
 * the family name is read straight from the file's name table. Paths go through escapeFilterPath()
 * before they enter a filter, while the concat list has a quoting rule of its own.
 */
#include "media/filters.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "core/files.h"
#include "core/format.h"
#include "core/utf8.h"

namespace tavio::media {

namespace fs = std::filesystem;

namespace {

bool existsNotDir(const std::string& p) {
  struct stat st{};
  // The NUL test comes before stat, because c_str() would end at the first NUL and a different,
  // shorter path would be examined.
  return !p.empty() && !files::hasNul(p) && ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Big-endian reads from a font file.
class FontFile {
 public:
  explicit FontFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FontFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool read(std::uint64_t off, void* buf, std::size_t n) const {
    // A short read, as at the end of the file, counts as failure, so an offset beyond the file
    // gives false and not partial data.
    return ::pread(fd_, buf, n, static_cast<off_t>(off)) == static_cast<ssize_t>(n);
  }
  bool u16(std::uint64_t off, std::uint32_t& v) const {
    unsigned char b[2];
    if (!read(off, b, 2)) return false;
    v = (std::uint32_t(b[0]) << 8) | b[1];
    return true;
  }
  bool u32(std::uint64_t off, std::uint32_t& v) const {
    unsigned char b[4];
    if (!read(off, b, 4)) return false;
    v = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
    return true;
  }

 private:
  int fd_;
};

std::string utf16beToUtf8(const std::string& raw) {
  std::string out;
  // Takes two bytes at a time; an odd last byte is ignored.
  for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
    char32_t cp = (static_cast<unsigned char>(raw[i]) << 8) | static_cast<unsigned char>(raw[i + 1]);
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 3 < raw.size()) {
      char32_t lo = (static_cast<unsigned char>(raw[i + 2]) << 8) | static_cast<unsigned char>(raw[i + 3]);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
        // extra step of 2 skips the low half.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        i += 2;
      }
    }
    utf8::append(out, cp);
  }
  return out;
}

// Characters that would end the style value or the filter option they stand in.
std::string styleSafe(std::string s) {
  // The characters are dropped, not escaped: "Foo: Bar, Sans" becomes "Foo Bar Sans".
  std::erase_if(s, [](char c) { return std::string_view("'\"\\:,;[]=").find(c) != std::string_view::npos; });
  return utf8::trim(s);
}

}  // namespace

// Walks from the table directory to the "name" table and picks the best family record there. An
// unreadable file, or one without a usable record, gives an empty string.
std::string fontFamilyName(const std::string& fontPath) {
  FontFile f(fontPath);
  if (!f.ok()) return {};
  std::uint32_t tag = 0, fontOff = 0;
  if (!f.u32(0, tag)) return {};
  if (tag == 0x74746366) {  // "ttcf": the first face of the collection
    // A collection starts with a 12-byte header followed by the offsets of its faces, so byte 12
    // holds the first one.
    if (!f.u32(12, fontOff)) return {};
  }
  std::uint32_t numTables = 0;
  if (!f.u16(fontOff + 4, numTables)) return {};
  std::uint32_t nameOff = 0;
  for (std::uint32_t i = 0; i < numTables && i < 256; ++i) {
    std::uint32_t t = 0, off = 0;
    // Directory entries are 16 bytes long and start 12 bytes into the face, with the table's
    // offset 8 bytes into the entry. Entry 2 has its tag at fontOff + 44 and its offset at fontOff
    // + 52. That offset counts from the start of the file, so fontOff is not added to it later.
    if (!f.u32(fontOff + 12 + 16 * i, t) || !f.u32(fontOff + 12 + 16 * i + 8, off)) return {};
    if (t == 0x6E616D65) {  // "name"
      nameOff = off;
      break;
    }
  }
  if (nameOff == 0) return {};
  std::uint32_t count = 0, strOff = 0;
  if (!f.u16(nameOff + 2, count) || !f.u16(nameOff + 4, strOff)) return {};
  // Best record for nameID 16 (typographic family), then 1 (family):
  // Windows Unicode in US English, then any Windows Unicode, then Macintosh Roman.
  for (std::uint32_t want : {16u, 1u}) {
    int bestRank = 0;
    std::string best;
    // The cap limits the work when a damaged file claims a huge count.
    for (std::uint32_t i = 0; i < count && i < 4096; ++i) {
      // Records of 12 bytes follow a 6-byte header, so record 1 starts at nameOff + 18.
      std::uint64_t rec = nameOff + 6 + 12ull * i;
      std::uint32_t platform, encoding, language, nameID, length, offset;
      if (!f.u16(rec, platform) || !f.u16(rec + 2, encoding) || !f.u16(rec + 4, language) ||
          !f.u16(rec + 6, nameID) || !f.u16(rec + 8, length) || !f.u16(rec + 10, offset))
        return {};
      if (nameID != want || length == 0) continue;
      int rank = 0;
      if (platform == 3 && (encoding == 1 || encoding == 10)) rank = language == 0x409 ? 3 : 2;
      else if (platform == 1 && encoding == 0) rank = 1;
      // Of records with equal rank the first one stays; rank 0 marks an encoding that is not
      // handled.
      if (rank <= bestRank) continue;
      std::string raw(length, '\0');
      // An unreadable string is skipped without raising bestRank, so a lower-ranked record can
      // still supply the name.
      if (!f.read(std::uint64_t(nameOff) + strOff + offset, raw.data(), length)) continue;
      bestRank = rank;
      // Ranks 2 and 3 are the Windows records, stored as big-endian UTF-16; rank 1 holds single
      // bytes.
      best = rank >= 2 ? utf16beToUtf8(raw) : utf8::sanitize(raw);
    }
    if (!best.empty()) return best;
  }
  return {};
}

// The environment variable wins if it names an existing file; otherwise the first candidate
// present under fontsRoot is taken. With none, both fields stay empty and the filters leave out
// their font options.
DisclosureFont locateDisclosureFont(const std::string& fontsRoot) {
  if (const char* env = std::getenv("TAVIO_FONT_PATH")) {
    std::string p = utf8::trim(env);
    if (existsNotDir(p)) {
      std::string family = styleSafe(fontFamilyName(p));
      // Without a readable family name, the file name minus its extension serves as one.
      if (family.empty()) family = styleSafe(fs::path(p).stem().string());
      return {p, family};
    }
  }
  struct Candidate {
    const char* rel;
    const char* family;
  };
  static const Candidate kCandidates[] = {
      {"opentype/noto/NotoSansCJK-Regular.ttc", "Noto Sans CJK SC"},
      {"opentype/noto/NotoSansCJKsc-Regular.otf", "Noto Sans CJK SC"},
      {"opentype/noto/NotoSerifCJK-Regular.ttc", "Noto Serif CJK SC"},
      {"truetype/wqy/wqy-microhei.ttc", "WenQuanYi Micro Hei"},
      {"truetype/wqy/wqy-zenhei.ttc", "WenQuanYi Zen Hei"},
  };
  for (const auto& c : kCandidates) {
    std::string p = (fs::path(fontsRoot) / c.rel).string();
    if (existsNotDir(p)) return {p, c.family};
  }
  return {};
}

// Escapes twice, because ffmpeg parses the graph first and the filter's options afterwards. A
// colon in "a:b" becomes "a\:b" for the options and then "a\\:b" for the graph. A comma matters to
// the graph alone and gets a single backslash.
std::string escapeFilterPath(std::string_view path) {
  std::string option;
  for (char c : path) {
    if (c == '\\' || c == '\'' || c == ':' || c == '=') option += '\\';
    option += c;
  }
  std::string graph;
  for (char c : option) {
    if (c == '\\' || c == '\'' || c == '[' || c == ']' || c == ',' || c == ';') graph += '\\';
    graph += c;
  }
  return graph;
}

std::string subtitleFilter(const std::string& subtitlePath, const DisclosureFont& font) {
  std::string f = "subtitles=" + escapeFilterPath(subtitlePath);
  if (!font.path.empty()) {
    f += ":fontsdir=" + escapeFilterPath(fs::path(font.path).parent_path().string());
    // The family stands inside quotes without escaping, so it must hold no quote or separator;
    // styleSafe() sees to that for a font from the environment.
    f += ":force_style='FontName=" + font.family + "'";
  }
  return f;
}

std::string watermarkFilter(const DisclosureFont& font) {
  std::string f = "drawtext=";
  if (!font.path.empty()) f += "fontfile=" + escapeFilterPath(font.path) + ":";
  // Places the text 24 pixels from the right and bottom edges: a text 100 wide in a 1920-wide
  // frame starts at x = 1796.
  f += "text='AI生成':x=w-tw-24:y=h-th-24:fontcolor=white@0.72:fontsize=22:box=1:boxcolor=black@0.35";
  return f;
}

std::string filterChain(const std::string& subtitlePath, bool watermark) {
  if (subtitlePath.empty() && !watermark) return {};
  DisclosureFont font = locateDisclosureFont();
  std::string chain;
  // Subtitles come first in the chain, so the watermark is drawn over them.
  if (!subtitlePath.empty()) chain = subtitleFilter(subtitlePath, font);
  if (watermark) {
    if (!chain.empty()) chain += ",";
    chain += watermarkFilter(font);
  }
  return chain;
}

std::string titleText(const std::string& title) {
  std::string t = utf8::trim(title);
  return t.empty() ? std::string("AI生成视频") : t;
}

// Replaces the stretch from start to end of input 0 with input 1. With start 2, end 5 and duration
// 10, the parts last 2, 3 and 5 seconds and concat joins n=3 of them. A start of 0 drops the first
// part, and an end at or past duration drops the last.
std::string replacementFilterGraph(std::int64_t width, std::int64_t height, double fps, double start, double end,
                                   double duration) {
  // concat needs parts of equal frame size, so each goes through the same chain. A 1080x1080
  // picture in a 1920x1080 frame keeps its size and gets bars of 420 on both sides.
  const std::string chain = format(
      "scale=%d:%d:force_original_aspect_ratio=decrease,pad=%d:%d:(ow-iw)/2:(oh-ih)/2,setsar=1,fps=%s,format=yuv420p",
      width, height, width, height, format("%.6f", fps));
  std::vector<std::string> segments;
  std::string labels;
  auto add = [&](const std::string& body) {
    // The label takes the count before the push, so numbering starts at p0 whichever parts exist.
    std::string label = format("[p%d]", segments.size());
    segments.push_back(body + label);
    labels += label;
  };
  if (start > 0) add("[0:v:0]" + format("trim=end=%.6f,setpts=PTS-STARTPTS,%s", start, chain));
  // Repeating the last frame for 0.5 seconds covers a clip that is slightly short, and trim then
  // cuts to the exact length: 2.8 seconds grow to 3.3 and end at 3.0.
  add("[1:v:0]" + format("setpts=PTS-STARTPTS,%s,tpad=stop_mode=clone:stop_duration=%.3f,trim=duration=%.6f", chain,
                         0.5, end - start));
  if (end < duration) add("[0:v:0]" + format("trim=start=%.6f,setpts=PTS-STARTPTS,%s", end, chain));
  std::string graph;
  for (const auto& s : segments) graph += s + ";";
  return graph + labels + format("concat=n=%d:v=1:a=0[outv]", segments.size());
}

std::string escapePercent(std::string_view path) {
  std::string out;
  for (char c : path) {
    // In a printf-style pattern "%%" stands for one percent sign, so "50%.png" becomes "50%%.png".
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

Result<std::string> writeConcatList(const std::string& folder, const std::vector<std::string>& paths) {
  std::string text;
  for (const auto& p : paths) {
    TRY_STATUS(files::checkPath(p));
    std::error_code ec;
    std::string abs = fs::absolute(p, ec).string();
    if (ec) abs = p;
    // The list is read line by line: a line break cannot stand inside a name.
    if (abs.find_first_of("\r\n") != std::string::npos) return fail(errorf("拼接列表不支持含换行符的路径: %q", abs));
    std::string escaped;
    for (char c : abs) {
      // A quote cannot be escaped inside single quotes, so the quoting is closed, an escaped quote
      // added and the quoting reopened: it's becomes 'it'\''s'.
      if (c == '\'') escaped += "'\\''";
      else escaped += c;
    }
    text += format("file '%s'\n", escaped);
  }
  TRY(auto tmp, files::createTemp(folder, "tavio-concat-*.txt", 0600));
  auto [listPath, fd] = tmp;
  // Closes and deletes the list, so a failed write leaves no partial file behind.
  auto failWith = [&, fd = fd, listPath = listPath](Error e) -> Result<std::string> {
    ::close(fd);
    ::unlink(listPath.c_str());
    return fail(std::move(e));
  };
  std::size_t off = 0;
  // write may take fewer bytes than asked, so the loop continues from off; an interrupted call is
  // repeated.
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failWith(errorf("write %s: %s", listPath.string(), files::errnoText(errno)));
    off += static_cast<std::size_t>(n);
  }
  // close can report a delayed write error, so it is checked as well. The descriptor must not be
  // closed again, hence no failWith here, and errno is saved before unlink can change it.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(listPath.c_str());
    return fail(errorf("close %s: %s", listPath.string(), files::errnoText(e)));
  }
  // On success the file stays on disk, and removing it is up to the caller.
  return listPath.string();
}

}  // namespace tavio::media
