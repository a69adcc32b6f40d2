/*
 * Names a content type from at most the first 512 bytes of a buffer by trying signatures in a
 * fixed order, where the first match wins. HTML tags come first, then one signature table, the MP4
 * and WebM checks and a second table. When no signature fits, a scan for binary control bytes
 * chooses between plain text and the octet-stream fallback, so the answer is never empty. The
 * tables are constant, so calls share no changing state.
 */
#include "core/sniff.h"

#include <array>
#include <cstring>
#include <vector>

namespace tavio {
namespace {

bool isWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }
bool isTT(unsigned char c) { return c == ' ' || c == '>'; }

// Exact signature, optionally masked, with optional leading white space skipped.
struct Masked {
  // Both views need the same length, or the row can never match. A 0xFF mask byte demands the
  // exact pattern byte; a 0x00 mask byte accepts any data byte and needs 0x00 in the pattern.
  std::string_view mask, pat;
  bool skipWS;
  const char* ct;
};

bool matchMasked(std::string_view data, const Masked& m) {
  size_t i = 0;
  if (m.skipWS)
    while (i < data.size() && isWS(static_cast<unsigned char>(data[i]))) ++i;
  if (m.pat.size() != m.mask.size()) return false;
  // The skip loop leaves i at or below data.size(), so this subtraction cannot wrap; with only
  // white space left it gives 0.
  if (data.size() - i < m.pat.size()) return false;
  for (size_t k = 0; k < m.pat.size(); ++k) {
    // The mask is applied to the data only, so a pattern byte with bits outside its mask could
    // never be equal.
    unsigned char d = static_cast<unsigned char>(data[i + k]) & static_cast<unsigned char>(m.mask[k]);
    if (d != static_cast<unsigned char>(m.pat[k])) return false;
  }
  return true;
}

// An HTML tag: case-insensitive, followed by a space or '>'.
bool matchHTML(std::string_view data, std::string_view tag) {
  size_t i = 0;
  while (i < data.size() && isWS(static_cast<unsigned char>(data[i]))) ++i;
  data = data.substr(i);
  // The extra byte is the terminator read at the end; a tag that ends exactly at the end of the
  // data does not match.
  if (data.size() < tag.size() + 1) return false;
  for (size_t k = 0; k < tag.size(); ++k) {
    unsigned char b = static_cast<unsigned char>(data[k]);
    unsigned char t = static_cast<unsigned char>(tag[k]);
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). It is done only where the tag has a
    // capital letter, so tags must be listed in capitals, and '<', '!' and spaces are compared
    // exactly.
    if ('A' <= t && t <= 'Z') b &= 0xDF;
    if (b != t) return false;
  }
  // The terminator keeps short tags from matching longer ones: "<br>" fails against "<B" because
  // 'r' follows, and is found by "<BR" instead.
  return isTT(static_cast<unsigned char>(data[tag.size()]));
}

bool matchMP4(std::string_view d) {
  if (d.size() < 12) return false;
  // The box size is a big-endian number in the first four bytes, and it counts the header too.
  uint32_t boxSize = (static_cast<unsigned char>(d[0]) << 24) | (static_cast<unsigned char>(d[1]) << 16) |
                     (static_cast<unsigned char>(d[2]) << 8) | static_cast<unsigned char>(d[3]);
  // The whole box must lie inside the given bytes. Together with the multiple of 4 this keeps each
  // four-byte step below in bounds; a size of 0 passes here but leaves the loop nothing to read.
  if (d.size() < boxSize || boxSize % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes each, the major one at 8 and the compatible ones from 16. A box size of
  // 24 checks offsets 8, 16 and 20.
  for (size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the minor version
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

bool matchText(std::string_view d) {
  for (unsigned char b : d) {
    // Tab, line feed, form feed, carriage return and escape (0x1B) pass, as do all bytes from 0x20
    // up. Empty input has no offending byte and counts as text.
    if (b <= 0x08 || b == 0x0B || (0x0E <= b && b <= 0x1A) || (0x1C <= b && b <= 0x1F)) return false;
  }
  return true;
}

using namespace std::literals;

}  // namespace

std::string sniffContentType(std::string_view data) {
  // Shortening the view also bounds the MP4 check: a first box larger than 512 bytes is not
  // recognised.
  if (data.size() > 512) data = data.substr(0, 512);

  static const char* htmlTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV",
                                   "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P",
                                   "<!--"};
  for (const char* t : htmlTags)
    if (matchHTML(data, t)) return "text/html; charset=utf-8";

  // The sv suffix keeps the full length of literals with zero bytes, where a plain C string would
  // end at the first one. The 'A' of AIFF and AVI is written \x41 because a hex escape takes in
  // every hex digit after it: \x00A would become the single byte 0x0A.
  static const Masked masked[] = {
      {"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true, "text/xml; charset=utf-8"},
      {"\xFF\xFF\xFF\xFF\xFF"sv, "%PDF-"sv, false, "application/pdf"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "%!PS-Adobe-"sv, false, "application/postscript"},
      {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
      {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, false, "text/plain; charset=utf-16le"},
      {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, false, "text/plain; charset=utf-8"},
      {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x01\x00"sv, false, "image/x-icon"},
      {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x02\x00"sv, false, "image/x-icon"},
      {"\xFF\xFF"sv, "BM"sv, false, "image/bmp"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF87a"sv, false, "image/gif"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF89a"sv, false, "image/gif"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv, false,
       "image/webp"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "\x89PNG\x0D\x0A\x1A\x0A"sv, false, "image/png"},
      {"\xFF\xFF\xFF"sv, "\xFF\xD8\xFF"sv, false, "image/jpeg"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00\x41IFF"sv, false, "audio/aiff"},
      {"\xFF\xFF\xFF"sv, "ID3"sv, false, "audio/mpeg"},
      {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, false, "application/ogg"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, false, "audio/midi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00\x41VI "sv, false,
       "video/avi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, false, "audio/wave"},
  };
  for (const auto& m : masked)
    if (matchMasked(data, m)) return m.ct;

  if (matchMP4(data)) return "video/mp4";
  // On shorter data substr gives a shorter view, which simply compares unequal.
  if (data.substr(0, 4) == "\x1A\x45\xDF\xA3"sv) return "video/webm";

  static const Masked more[] = {
      {"\xFF\xFF\xFF\xFF"sv, "wOFF"sv, false, "font/woff"},
      {"\xFF\xFF\xFF\xFF"sv, "wOF2"sv, false, "font/woff2"},
      {"\xFF\xFF\xFF\xFF"sv, "\x00\x01\x00\x00"sv, false, "font/ttf"},
      {"\xFF\xFF\xFF\xFF"sv, "OTTO"sv, false, "font/otf"},
      {"\xFF\xFF\xFF\xFF"sv, "ttcf"sv, false, "font/collection"},
      {"\xFF\xFF\xFF"sv, "\x1F\x8B\x08"sv, false, "application/x-gzip"},
      {"\xFF\xFF\xFF\xFF"sv, "PK\x03\x04"sv, false, "application/zip"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x00"sv, false, "application/x-rar-compressed"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x01\x00"sv, false, "application/x-rar-compressed"},
      {"\xFF\xFF\xFF\xFF"sv, "\x00\x61\x73\x6D"sv, false, "application/wasm"},
  };
  // An empty pattern with an empty mask would match everything, so such a row is passed over.
  for (const auto& m : more)
    if (!m.pat.empty() && matchMasked(data, m)) return m.ct;

  if (matchText(data)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace tavio
