/*
 * Collects video paths from one file or a folder tree and puts them in natural order.
 * DiscoverVideos picks files by extension, lowers each path once with lowerUnicode and sorts pairs
 * of lowered and original path, so that no comparison has to lower a text again. naturalLess gives
 * the same order for two single texts, lowering both on each call. Both end in naturalLessLowered,
 * whose tie-breaks keep the result independent of the order in which the folder was read.
 */
#include "drama/discover.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/format.h"
#include "core/utf8.h"

namespace tavio::drama {

namespace fs = std::filesystem;

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Token order of two lower-cased texts: -1, 0 or 1.
int compareTokens(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      size_t ie = i, je = j;
      while (ie < a.size() && isDigit(a[ie])) ++ie;
      while (je < b.size() && isDigit(b[je])) ++je;
      size_t is = i, js = j;
      while (is < ie && a[is] == '0') ++is;
      while (js < je && b[js] == '0') ++js;
      // Without leading zeros the longer run is the larger number, and runs of equal length
      // compare as text, so nothing is parsed and no number can overflow. 007 against 12 leaves
      // lengths 1 and 2 and answers -1; 007 against 7 is equal here and the comparison goes on
      // behind both runs.
      const size_t la = ie - is, lb = je - js;
      if (la != lb) return la < lb ? -1 : 1;
      if (int c = std::memcmp(a.data() + is, b.data() + js, la); c != 0) return c < 0 ? -1 : 1;
      i = ie;
      j = je;
      continue;
    }
    // Unsigned, so that UTF-8 bytes from 0x80 up sort after ASCII whether or not char is signed.
    const auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  const bool aDone = i >= a.size(), bDone = j >= b.size();
  if (aDone && bDone) return 0;
  return aDone ? -1 : 1;
}

bool naturalLessLowered(std::string_view la, std::string_view lb, std::string_view a, std::string_view b) {
  if (int c = compareTokens(la, lb); c != 0) return c < 0;
  if (la.size() != lb.size()) return la.size() < lb.size();
  // Texts with equal tokens and equal length can still differ in where their zeros stand, as a01b1
  // and a1b01 do.
  if (la != lb) return la < lb;
  return a < b;
}

locale_t utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

Error fsError(const fs::path& p, const std::error_code& ec) { return Error(format("%s: %s", p.string(), ec.message())); }

}  // namespace

std::string_view pathExtension(std::string_view path) {
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = path.substr(dot);
  if (ext.find_first_of("/\\") != std::string_view::npos) return {};
  return ext;
}

bool isVideoExtension(std::string_view path) {
  const std::string ext = utf8::toLowerASCII(pathExtension(path));
  return ext == ".mp4" || ext == ".mov" || ext == ".mkv" || ext == ".webm";
}

std::string lowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8Locale();
  size_t i = 0;
  while (i < s.size()) {
    const size_t n = utf8::validSequenceLength(s.substr(i));
    if (n == 0) {
      out.push_back(s[i++]);
      continue;
    }
    char32_t cp = utf8::decode(s, i);
    // ASCII needs no locale, so it is lowered even when newlocale failed and loc is null; other
    // letters then stay as they are.
    if (cp < 0x80) {
      cp = (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    } else if (loc != static_cast<locale_t>(nullptr)) {
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    }
    utf8::append(out, cp);
  }
  return out;
}

bool naturalLess(std::string_view a, std::string_view b) {
  const std::string la = lowerUnicode(a), lb = lowerUnicode(b);
  return naturalLessLowered(la, lb, a, b);
}

Result<std::vector<std::string>> DiscoverVideos(std::string_view path) {
  if (utf8::trimSpace(path).empty()) return fail(std::string(MsgNoSourceChosen));
  const fs::path root{std::string(path)};
  std::error_code ec;
  // The link itself is examined, so a chosen symbolic link counts as neither file nor folder and
  // ends in MsgNoVideosFound.
  const fs::file_status st = fs::symlink_status(root, ec);
  if (ec) return fail(fsError(root, ec));

  std::vector<std::string> found;
  if (fs::is_regular_file(st)) {
    if (isVideoExtension(root.string())) found.push_back(root.string());
  } else if (fs::is_directory(st)) {
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
    if (ec) return fail(fsError(root, ec));
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) return fail(fsError(root, ec));
      const fs::file_status es = it->symlink_status(ec);
      if (ec) return fail(fsError(it->path(), ec));
      if (fs::is_regular_file(es) && isVideoExtension(it->path().string())) found.push_back(it->path().string());
    }
    // A failed increment makes the iterator the end one, which leaves the loop before its own
    // check; without this one a half-read tree would pass as complete.
    if (ec) return fail(fsError(root, ec));
  }
  if (found.empty()) return fail(std::string(MsgNoVideosFound));

  // Sort on keys lowered once.
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(found.size());
  for (auto& f : found) keyed.emplace_back(lowerUnicode(f), std::move(f));
  std::sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) {
    return naturalLessLowered(x.first, y.first, x.second, y.second);
  });
  std::vector<std::string> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(std::move(k.second));
  return out;
}

}  // namespace tavio::drama
