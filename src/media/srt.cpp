/*
 * Turns timed subtitle lines into an SRT file. The whole text is checked and built in memory
 * first, so an invalid cue fails before any folder or file is created. The bytes then go to a new
 * temporary file beside the target, which replaces the target only after it was written and closed
 * without error.
 */
#include "media/srt.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "core/files.h"
#include "core/format.h"
#include "core/utf8.h"
#include "media/detail.h"
#include "media/manager.h"

namespace tavio::media {

namespace fs = std::filesystem;

namespace {

// A blank line ends a cue in SRT, so a text's own blank lines would cut it
// short or let its remainder read as further cues: they are left out.
std::string withoutBlankLines(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  // The loop also runs with pos equal to the size, where the last line is empty and dropped.
  // "a\n\nb" becomes "a\nb".
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!utf8::trimSpace(line).empty()) {
      if (!out.empty()) out += '\n';
      out += line;
    }
    pos = end + 1;
  }
  return out;
}

}  // namespace

// For example, 3723045 ms leaves 123045 after 1 hour, 3045 after 2 minutes and 45 after 3 seconds:
// "01:02:03,045".
std::string srtTime(std::int64_t ms) {
  if (ms < 0) ms = 0;
  std::int64_t h = ms / 3600000;
  ms %= 3600000;
  std::int64_t m = ms / 60000;
  ms %= 60000;
  std::int64_t s = ms / 1000;
  ms %= 1000;
  return format("%02d:%02d:%02d,%03d", h, m, s, ms);
}

Status GenerateSRT(const std::string& path, const std::vector<SubtitleCue>& cues) {
  if (cues.empty()) return fail("字幕不能为空");
  TRY_STATUS(files::checkPath(path));
  std::string text = "\xEF\xBB\xBF";
  std::int64_t prevEnd = 0;
  for (std::size_t i = 0; i < cues.size(); ++i) {
    const SubtitleCue& c = cues[i];
    std::string body = utf8::trim(c.Text);
    std::erase(body, '\r');
    body = withoutBlankLines(body);
    // The text is tested after cleaning, so one made only of white space or line ends is refused.
    if (c.StartMS < 0 || c.EndMS <= c.StartMS || body.empty())
      return fail(format("第 %d 条字幕时间码或文本无效", i + 1));
    // Cues may touch: after an end of 2000, a start of 2000 passes and 1999 fails. Comparing with
    // the previous cue is enough because each end lies after its start.
    if (i > 0 && c.StartMS < prevEnd) return fail("字幕时间码不能重叠");
    prevEnd = c.EndMS;
    text += format("%d\n%s --> %s\n%s\n\n", i + 1, srtTime(c.StartMS), srtTime(c.EndMS), body);
  }

  fs::path target = detail::absoluteClean(path);
  TRY_STATUS(detail::mkdirAll(target.parent_path()));
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    tmp = target.string() + ".tmp-" + std::to_string(ns);
    // O_EXCL refuses a name that already exists; only then does the loop try again with a new time
    // stamp.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return fail(errorf("open %s: %s", tmp, files::errnoText(errno)));
  }
  if (fd < 0) return fail(errorf("open %s: %s", tmp, files::errnoText(EEXIST)));
  detail::RemoveOnExit removeTemp(tmp);
  std::size_t off = 0;
  // A write may take only part of the data or be interrupted by a signal, so it continues from off
  // until all bytes are out.
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may change errno.
      int e = errno;
      ::close(fd);
      return fail(errorf("write %s: %s", tmp, files::errnoText(e)));
    }
    off += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only on close, so this is checked before the target is
  // replaced.
  if (::close(fd) != 0) return fail(errorf("close %s: %s", tmp, files::errnoText(errno)));
  return replaceFile(tmp, target.string());
}

}  // namespace tavio::media
