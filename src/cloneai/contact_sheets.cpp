/*
 * Packs the keyframes of a clip into a few numbered JPEG grids, so that many shots fit into one
 * model request. ContactSheets picks the frames, decodes each with loadImage, scales it into its
 * cell with drawFit, stamps the shot number with drawNumber and encodes the finished sheet. If the
 * sheets of one quality exceed the byte limit together, the whole set is built again at the next
 * quality. Pixels are held as RGBA throughout and converted to and from RGB at the libjpeg
 * boundary. The libjpeg calls sit in two helpers of their own, because its errors leave them by
 * longjmp.
 */
#include "cloneai/contact_sheets.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" {
#include <jpeglib.h>
}

#include "core/crypto.h"
#include "core/format.h"

namespace tavio::cloneai {

namespace {

// Larger keyframes are refused rather than decoded into a huge buffer.
constexpr std::int64_t kMaxFramePixels = 64LL * 1024 * 1024;

// One glyph per digit, indexed by the digit itself: five rows of three cells, where "#" is a lit
// cell.
constexpr const char* kDigitFont[10][5] = {
    {"###", "#.#", "#.#", "#.#", "###"}, {".#.", "##.", ".#.", ".#.", "###"}, {"###", "..#", "###", "#..", "###"},
    {"###", "..#", "###", "..#", "###"}, {"#.#", "#.#", "###", "..#", "..#"}, {"###", "#..", "###", "..#", "###"},
    {"###", "#..", "###", "#.#", "###"}, {"###", "..#", "..#", "..#", "..#"}, {"###", "#.#", "###", "#.#", "###"},
    {"###", "#.#", "###", "..#", "###"},
};

// libjpeg reports fatal errors through error_exit; it must not return.
struct JpegError {
  // Must stay the first member: libjpeg hands back a pointer to this part, and onJpegError casts
  // it to the whole struct.
  jpeg_error_mgr mgr;
  // Filled by setjmp in the helper that is running, and valid only until that helper returns.
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
};
// Formats the message before jumping, as the text is built from cinfo, which the helper destroys
// after the jump.
void onJpegError(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Lets loadImage own the file, so it is closed on each of its return paths, while decodeJpeg
// merely borrows it.
struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

// Decodes into `out` (already sized by the caller after the header); false
// with err.message filled on a libjpeg failure. Kept free of objects with
// destructors, as a failure jumps back into it.
bool decodeJpeg(std::FILE* f, JpegError& err, std::vector<std::uint8_t>& out, int& width, int& height,
                bool& tooLarge) {
  jpeg_decompress_struct cinfo;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = onJpegError;
  // Returns 0 when set and 1 when onJpegError jumps back. It has to precede every libjpeg call
  // that can fail, or the jump would have no target.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, f);
  jpeg_read_header(&cinfo, TRUE);
  // Set after the header is read, which fills in the defaults, and before decompression starts. It
  // makes grayscale files come out with three components too.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  width = static_cast<int>(cinfo.output_width);
  height = static_cast<int>(cinfo.output_height);
  // Runs before the output buffer is sized; the product is taken in 64 bits so that large
  // dimensions cannot overflow it.
  if (static_cast<std::int64_t>(width) * height > kMaxFramePixels || cinfo.output_components != 3) {
    tooLarge = true;
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  out.resize(static_cast<std::size_t>(width) * height * 4);
  std::uint8_t* row = out.data();
  while (cinfo.output_scanline < cinfo.output_height) {
    // Each row is read into the tail of its RGBA slot, then spread to RGBA.
    std::uint8_t* dst = row + static_cast<std::size_t>(cinfo.output_scanline) * width * 4;
    // The 3 * width bytes of RGB start at offset width of a slot of 4 * width, so they end exactly
    // with it. Pixel x is written at 4x and read at width + 3x, which stays ahead for every x
    // below width, so no unread byte is overwritten.
    JSAMPROW rgb = dst + static_cast<std::size_t>(width);
    jpeg_read_scanlines(&cinfo, &rgb, 1);
    for (int x = 0; x < width; ++x) {
      dst[x * 4] = rgb[x * 3];
      dst[x * 4 + 1] = rgb[x * 3 + 1];
      dst[x * 4 + 2] = rgb[x * 3 + 2];
      dst[x * 4 + 3] = 255;
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// The row buffer comes from the caller, since a vector created here would be skipped by a longjmp.
// It needs room for 3 bytes per pixel of a row.
bool compressJpeg(const Image& img, int quality, JpegError& err, std::vector<std::uint8_t>& rowBuf,
                  unsigned char** outBuf, unsigned long* outSize) {
  jpeg_compress_struct cinfo;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = onJpegError;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, outBuf, outSize);
  cinfo.image_width = static_cast<JDIMENSION>(img.width);
  cinfo.image_height = static_cast<JDIMENSION>(img.height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // The defaults depend on the input colour space, so that is set above; the quality follows
  // because the defaults would overwrite it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    const std::uint8_t* src = img.at(0, static_cast<int>(cinfo.next_scanline));
    // Copies three of every four bytes and so drops the alpha value.
    for (int x = 0; x < img.width; ++x) std::memcpy(&rowBuf[x * 3], src + x * 4, 3);
    JSAMPROW row = rowBuf.data();
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

// Starts as an opaque canvas of one colour; the sheets use it as the background that shows around
// and between the frames.
Image::Image(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b)
    : width(w), height(h), rgba(static_cast<std::size_t>(w) * h * 4) {
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = r;
    rgba[i + 1] = g;
    rgba[i + 2] = b;
    rgba[i + 3] = 255;
  }
}

// The helper fills the image's fields in place, so img is complete only when it returned true. The
// flag separates a refused size from a libjpeg failure, which brings its own message.
Result<Image> loadImage(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) return fail(format("无法打开关键帧 %s：%s", path.string(), std::strerror(errno)));
  JpegError err;
  Image img;
  bool tooLarge = false;
  if (!decodeJpeg(f.get(), err, img.rgba, img.width, img.height, tooLarge)) {
    if (tooLarge) return fail(format("关键帧尺寸过大：%s", path.string()));
    return fail(format("无法解码关键帧 %s：%s", path.string(), err.message));
  }
  return img;
}

Result<std::string> encodeJPEG(const Image& img, int quality) {
  JpegError err;
  std::vector<std::uint8_t> rowBuf(static_cast<std::size_t>(img.width) * 3);
  // With a null pointer and size 0 libjpeg allocates the output itself with malloc, hence
  // std::free and not delete.
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  const bool ok = compressJpeg(img, quality, err, rowBuf, &buf, &size);
  std::string out;
  if (ok) out.assign(reinterpret_cast<const char*>(buf), size);
  std::free(buf);
  if (!ok) return fail(format("关键帧拼图编码失败：%s", err.message));
  return out;
}

// The right and bottom edges are exclusive. Clipping to the sheet lets callers pass rectangles
// that stick out; one wholly outside draws nothing.
void fillRect(Image& sheet, Rect r, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  const int x0 = std::max(r.left, 0), x1 = std::min(r.right, sheet.width);
  const int y0 = std::max(r.top, 0), y1 = std::min(r.bottom, sheet.height);
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      std::uint8_t* p = sheet.at(x, y);
      p[0] = red;
      p[1] = green;
      p[2] = blue;
      p[3] = 255;
    }
  }
}

// Each glyph is 12 by 20 pixels in blocks of 4, with a step of 16 and a margin of 4. The number 12
// thus gets a black box of 36 by 28, its digits starting at x + 4 and x + 20. Numbers below 1 are
// drawn as 0.
void drawNumber(Image& sheet, int x, int y, int number) {
  const std::string digits = number > 0 ? std::to_string(number) : "0";
  const int n = static_cast<int>(digits.size());
  fillRect(sheet, {x, y, x + 16 * n + 4, y + 28}, 0, 0, 0);
  for (int i = 0; i < n; ++i) {
    const auto& glyph = kDigitFont[digits[i] - '0'];
    for (int r = 0; r < 5; ++r) {
      for (int c = 0; c < 3; ++c) {
        if (glyph[r][c] != '#') continue;
        const int px = x + 16 * i + 4 * c + 4, py = y + 4 * r + 4;
        fillRect(sheet, {px, py, px + 4, py + 4}, 255, 214, 10);
      }
    }
  }
}

void drawFit(Image& sheet, Rect r, const Image& img) {
  const int bw = img.width, bh = img.height;
  if (bw <= 0 || bh <= 0) return;
  // The smaller ratio fits the whole frame and keeps its proportions. A 632 by 352 frame in a 316
  // by 176 area gives 0.5 and fills it; other shapes are centred and leave background at two
  // sides.
  const double s = std::min(static_cast<double>(r.width()) / bw, static_cast<double>(r.height()) / bh);
  const int w = std::max(1, static_cast<int>(bw * s));
  const int h = std::max(1, static_cast<int>(bh * s));
  const int x0 = r.left + (r.width() - w) / 2;
  const int y0 = r.top + (r.height() - h) / 2;
  for (int i = 0; i < h; ++i) {
    const int sy0 = static_cast<int>(static_cast<std::int64_t>(i) * bh / h);
    // At least one source row is taken, so enlarging repeats rows instead of dividing by a zero
    // count. As i stays below h, the range never passes the last row.
    const int sy1 = std::max(sy0 + 1, static_cast<int>(static_cast<std::int64_t>(i + 1) * bh / h));
    // Samples a span instead of reading all of it: 12 source rows give a step of 4 and 3 samples,
    // 5 rows a step of 1 and 5 samples, which is the most per axis.
    const int ystep = std::max(1, (sy1 - sy0) / 3);
    const int ty = y0 + i;
    if (ty < 0 || ty >= sheet.height) continue;
    for (int j = 0; j < w; ++j) {
      const int sx0 = static_cast<int>(static_cast<std::int64_t>(j) * bw / w);
      const int sx1 = std::max(sx0 + 1, static_cast<int>(static_cast<std::int64_t>(j + 1) * bw / w));
      const int xstep = std::max(1, (sx1 - sx0) / 3);
      const int tx = x0 + j;
      if (tx < 0 || tx >= sheet.width) continue;
      std::uint32_t sum[3] = {0, 0, 0}, count = 0;
      for (int y = sy0; y < sy1; y += ystep) {
        for (int x = sx0; x < sx1; x += xstep) {
          const std::uint8_t* p = img.at(x, y);
          // Times 257 maps 255 to 65535, and the shift by 8 below maps it back to 255. At most 25
          // samples are added, so 32 bits suffice.
          for (int k = 0; k < 3; ++k) sum[k] += p[k] * 257u;  // 16-bit form
          ++count;
        }
      }
      std::uint8_t* out = sheet.at(tx, ty);
      for (int k = 0; k < 3; ++k) out[k] = static_cast<std::uint8_t>((sum[k] / count) >> 8);
      out[3] = 255;
    }
  }
}

std::vector<std::size_t> sampleFrames(std::size_t n) {
  std::vector<std::size_t> picks;
  if (n <= static_cast<std::size_t>(kMaxSheetFrames)) {
    for (std::size_t i = 0; i < n; ++i) picks.push_back(i);
    return picks;
  }
  // Spreads the picks evenly and includes both ends: i = 0 gives 0 and the last i gives n - 1.
  // With a maximum of 5, nine frames would give 0, 2, 4, 6, 8. As n exceeds the maximum here, no
  // index repeats.
  for (std::size_t i = 0; i < static_cast<std::size_t>(kMaxSheetFrames); ++i)
    picks.push_back(i * (n - 1) / (kMaxSheetFrames - 1));
  return picks;
}

Result<ContactSheetSet> ContactSheets(const std::vector<Shot>& shots, bool portrait, std::size_t limitBytes) {
  // Shots without a keyframe are left out before sampling, so they take no place in the grid. The
  // pointers refer to the caller's list.
  std::vector<const Shot*> framed;
  for (const auto& s : shots)
    if (!s.keyframe.empty()) framed.push_back(&s);
  if (framed.empty()) return fail("缺少镜头关键帧");
  std::vector<const Shot*> chosen;
  for (std::size_t i : sampleFrames(framed.size())) chosen.push_back(framed[i]);

  const int cellW = portrait ? 180 : 320, cellH = portrait ? 320 : 180;
  // The first quality whose sheets fit together is returned. Every attempt loads the frames anew,
  // so only one frame and one sheet are held as pixels at a time.
  for (int quality : kSheetQualities) {
    ContactSheetSet set;
    std::size_t total = 0;
    for (std::size_t first = 0; first < chosen.size(); first += 9) {
      const int count = static_cast<int>(std::min<std::size_t>(9, chosen.size() - first));
      // Rounds up to full rows of three, so the last sheet is only as tall as needed: 4 portrait
      // frames make 2 rows, a sheet of 540 by 640.
      const int rows = (count + 2) / 3;
      Image sheet(cellW * 3, cellH * rows, 16, 16, 16);
      std::vector<int> numbers;
      for (int k = 0; k < count; ++k) {
        const Shot& shot = *chosen[first + k];
        TRY(Image frame, loadImage(shot.keyframe));
        const int cx = (k % 3) * cellW, cy = (k / 3) * cellH;
        // The inset of 2 pixels on each side leaves a gap of 4 between neighbouring frames.
        drawFit(sheet, {cx + 2, cy + 2, cx + cellW - 2, cy + cellH - 2}, frame);
        drawNumber(sheet, cx + 6, cy + 6, shot.no);
        // Records the same number that was just drawn, in reading order, so the legend in the
        // prompt agrees with the picture.
        numbers.push_back(shot.no);
      }
      TRY(std::string jpeg, encodeJPEG(sheet, quality));
      // Counts the JPEG bytes before base64, which makes the data sent about a third larger than
      // the total compared with limitBytes.
      total += jpeg.size();
      set.images.push_back("data:image/jpeg;base64," + crypto::base64Encode(jpeg));
      set.numbers.push_back(std::move(numbers));
    }
    if (total <= limitBytes) {
      set.jpegBytes = total;
      return set;
    }
  }
  return fail("关键帧过大，无法发送给 AI，请减少镜头数量后重试");
}

}  // namespace tavio::cloneai
