/*
 * Turns a reference picture file into a JPEG data URL of fixed dimensions. The file is read whole,
 * recognised by its leading bytes and decoded to 8-bit samples; alpha is folded into the colours,
 * the result is placed on a black canvas, and encoding is retried at falling quality until it
 * fits. The decoders report 1 for trouble up to the pixel limit check and 2 for trouble after it,
 * which selects the message. Both image libraries report errors by longjmp, so state needed after
 * a jump has to survive it.
 */
#include "cloudvideo/image_video_frame.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <png.h>

#include "core/crypto.h"

namespace tavio::cloudvideo {

namespace {

constexpr std::string_view kUnreadable = "参考图片无法读取";
constexpr std::string_view kNotRegular = "参考图片必须是 12 MiB 以内的普通文件";
constexpr std::string_view kBadHeader = "参考图片无法解码或像素过多";
constexpr std::string_view kIncomplete = "参考图片内容不完整";
constexpr std::string_view kTooLarge = "参考图片处理后仍超过生成接口大小限制";

// The 64-bit product cannot overflow for the sizes the decoders pass. 8000 x 4000 is exactly the
// limit and passes; 8000 x 4001 does not.
bool pixelsAcceptable(std::int64_t w, std::int64_t h) { return w > 0 && h > 0 && w * h <= kReferencePixelLimit; }

// ---- PNG ----

struct PngSource {
  const std::string* bytes;
  std::size_t offset = 0;
};

void pngRead(png_structp png, png_bytep out, png_size_t n) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  // offset never exceeds the size, so the subtraction cannot wrap. png_error does not return,
  // which keeps memcpy inside the buffer.
  if (src->bytes->size() - src->offset < n) png_error(png, "truncated");
  std::memcpy(out, src->bytes->data() + src->offset, n);
  src->offset += n;
}

void pngWarning(png_structp, png_const_charp) {}
// libpng requires that an error handler never return; this one lands at the setjmp in decodePNG,
// which cleans up.
void pngError(png_structp png, png_const_charp) { std::longjmp(png_jmpbuf(png), 1); }

// 0: decoded; 1: the header does not decode or holds too many pixels;
// 2: the image data is incomplete. `rows` is sized by the callee before the
// image data is read.
int decodePNG(const std::string& bytes, int* width, int* height, int* channels, std::vector<std::uint8_t>* pixels) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
  if (!png) return 1;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return 1;
  }
  PngSource src{&bytes, 0};
  // The pointer itself is volatile, as is stage: both change after setjmp, and ordinary locals
  // changed there have indeterminate values after longjmp. While it is still null, free does
  // nothing.
  png_bytep* volatile rowPointers = nullptr;
  volatile int stage = 1;
  if (setjmp(png_jmpbuf(png))) {
    std::free(rowPointers);
    png_destroy_read_struct(&png, &info, nullptr);
    return stage;
  }
  png_set_read_fn(png, &src, pngRead);
  // Lifts libpng's own limits on width and height, so a very wide but low picture is judged by
  // pixelsAcceptable alone.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_read_info(png, info);
  const std::int64_t w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  if (!pixelsAcceptable(w, h)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return 1;
  }
  // From here on, a jump reports incomplete data instead of a bad header.
  stage = 2;
  // These transforms reduce the PNG variants to 8-bit RGB or RGBA: palettes and small grey depths
  // are expanded, transparency entries become alpha, 16-bit samples lose their low byte and grey
  // is tripled. They must be set before png_read_update_info, which computes the resulting layout.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const int ch = png_get_channels(png, info);
  const std::size_t rowBytes = png_get_rowbytes(png, info);
  // The row pointers below assume tightly packed rows of 3 or 4 bytes per pixel; another layout
  // would make libpng write outside them.
  if ((ch != 3 && ch != 4) || rowBytes != static_cast<std::size_t>(w) * ch) png_error(png, "unexpected layout");
  // Allocated only after the pixel limit has passed, so a header claiming a huge size costs no
  // memory; the most is 32,000,000 x 4 bytes.
  pixels->assign(rowBytes * static_cast<std::size_t>(h), 0);
  rowPointers = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * static_cast<std::size_t>(h)));
  if (!rowPointers) png_error(png, "out of memory");
  for (std::int64_t y = 0; y < h; ++y) rowPointers[y] = pixels->data() + rowBytes * static_cast<std::size_t>(y);
  png_read_image(png, rowPointers);
  // Reads on to the end chunk, so a file cut off after its last pixel row also counts as
  // incomplete.
  png_read_end(png, nullptr);
  std::free(rowPointers);
  png_destroy_read_struct(&png, &info, nullptr);
  *width = static_cast<int>(w);
  *height = static_cast<int>(h);
  *channels = ch;
  return 0;
}

// ---- JPEG ----

struct JpegError {
  // Must stay the first member: the library hands back a pointer to mgr, and jpegErrorExit casts
  // it to the whole JpegError to find jump.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// Replaces the library's default handler, which would end the process.
void jpegErrorExit(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); }
void jpegQuiet(j_common_ptr, int) {}

int decodeJPEG(const std::string& bytes, int* width, int* height, std::vector<std::uint8_t>* pixels) {
  jpeg_decompress_struct d;
  JpegError err;
  d.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegErrorExit;
  err.mgr.emit_message = jpegQuiet;
  volatile int stage = 1;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&d);
    return stage;
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&d, TRUE);
  // Checked between reading the header and starting decompression, before any memory is sized by
  // the picture.
  if (!pixelsAcceptable(d.image_width, d.image_height)) {
    jpeg_destroy_decompress(&d);
    return 1;
  }
  stage = 2;
  // Has to be set after jpeg_read_header, which fills in defaults, and before decompression
  // starts. Colours the library cannot convert to RGB, such as CMYK, raise an error and return 2.
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  if (d.output_components != 3) jpegErrorExit(reinterpret_cast<j_common_ptr>(&d));
  const std::size_t rowBytes = static_cast<std::size_t>(d.output_width) * 3;
  pixels->assign(rowBytes * d.output_height, 0);
  while (d.output_scanline < d.output_height) {
    // output_scanline is advanced by the library, so it serves both as loop counter and as row
    // index.
    JSAMPROW row = pixels->data() + rowBytes * d.output_scanline;
    if (jpeg_read_scanlines(&d, &row, 1) != 1) jpegErrorExit(reinterpret_cast<j_common_ptr>(&d));
  }
  // A stream cut short is padded by the library with a warning; count it as incomplete.
  if (err.mgr.num_warnings > 0) jpegErrorExit(reinterpret_cast<j_common_ptr>(&d));
  jpeg_finish_decompress(&d);
  *width = static_cast<int>(d.output_width);
  *height = static_cast<int>(d.output_height);
  jpeg_destroy_decompress(&d);
  return 0;
}

struct JpegOut {
  unsigned char* data = nullptr;
  unsigned long size = 0;
  // jpeg_mem_dest allocates its buffer with malloc, hence free and not delete.
  ~JpegOut() { std::free(data); }
};

int encodeInto(const Picture& p, int quality, JpegOut* out) {
  jpeg_compress_struct c;
  JpegError err;
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegErrorExit;
  err.mgr.emit_message = jpegQuiet;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    return 1;
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &out->data, &out->size);
  c.image_width = static_cast<JDIMENSION>(p.width);
  c.image_height = static_cast<JDIMENSION>(p.height);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  // Derives its settings from the input colour space, so it must follow that assignment; it also
  // resets the quality, so jpeg_set_quality comes after it.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  const std::size_t rowBytes = static_cast<std::size_t>(p.width) * 3;
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(p.rgb.data() + rowBytes * c.next_scanline);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return 0;
}

Result<std::string> readReference(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::string(kUnreadable));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Asks the open descriptor, not the path, so type and size belong to the very file being read
  // even if the path is replaced meanwhile. A directory can be opened for reading, so the type
  // test is needed.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kReferenceFileLimit)
    return fail(std::string(kNotRegular));
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string(kUnreadable));
    // The file shrank after fstat. The buffer is cut to what was read, and the decoder judges the
    // rest.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

}  // namespace

Result<CanvasSize> canvasForRatio(std::string_view ratio) {
  if (ratio == "1:1") return CanvasSize{720, 720};
  if (ratio == "16:9") return CanvasSize{1280, 720};
  if (ratio == "9:16") return CanvasSize{720, 1280};
  return fail("不支持的画幅比例");
}

Placement fitOnCanvas(std::int64_t dx, std::int64_t dy, int W, int H) {
  Placement p;
  // Compares the two aspect ratios by cross-multiplication, without rounding. A 1000 x 500 picture
  // on 720 x 720 gives 360,000 < 720,000, so it fills the width with 720 x 360 at y = 180. A 1000
  // x 1000 picture on 1280 x 720 fills the height instead, at x = 280. Both source sides must be
  // positive.
  if (dy * W < dx * H) {
    p.columns = W;
    // A very flat picture would round to no rows at all: 5000 x 2 on a width of 720 gives 1440 /
    // 5000 = 0, raised to 1.
    p.rows = static_cast<int>(std::max<std::int64_t>(1, dy * W / dx));
  } else {
    p.rows = H;
    p.columns = static_cast<int>(std::max<std::int64_t>(1, dx * H / dy));
  }
  p.x = (W - p.columns) / 2;
  p.y = (H - p.rows) / 2;
  return p;
}

Picture placeOnCanvas(const Picture& src, CanvasSize canvas) {
  Picture out;
  out.width = canvas.width;
  out.height = canvas.height;
  out.rgb.assign(static_cast<std::size_t>(canvas.width) * canvas.height * 3, 0);
  const Placement p = fitOnCanvas(src.width, src.height, canvas.width, canvas.height);
  for (int i = 0; i < p.rows; ++i) {
    // Since i stays below p.rows, the result stays below src.height: with 1000 source rows on 720,
    // the last is 719 * 1000 / 720 = 998. The 64-bit type matters for the columns, where a long,
    // flat source would overflow 32 bits.
    const std::int64_t sy = static_cast<std::int64_t>(i) * src.height / p.rows;
    for (int j = 0; j < p.columns; ++j) {
      const std::int64_t sx = static_cast<std::int64_t>(j) * src.width / p.columns;
      const std::uint8_t* from = src.rgb.data() + (sy * src.width + sx) * 3;
      std::uint8_t* to = out.rgb.data() + (static_cast<std::size_t>(p.y + i) * canvas.width + (p.x + j)) * 3;
      std::memcpy(to, from, 3);
    }
  }
  return out;
}

Result<std::string> encodeJPEG(const Picture& picture, int quality) {
  JpegOut out;
  if (encodeInto(picture, quality, &out) != 0 || !out.data) return fail("JPEG 编码失败");
  return std::string(reinterpret_cast<const char*>(out.data), out.size);
}

Result<std::string> prepareImageVideoFrame(const std::string& picturePath, std::string_view ratio) {
  TRY(std::string bytes, readReference(picturePath));
  Picture source;
  int channels = 3;
  // Stays 1 when neither signature matches, so an unknown format gets the same message as a bad
  // header. The file name plays no part.
  int outcome = 1;
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), "\x89PNG\r\n\x1a\n", 8) == 0) {
    outcome = decodePNG(bytes, &source.width, &source.height, &channels, &source.rgb);
  } else if (bytes.size() >= 3 && std::memcmp(bytes.data(), "\xFF\xD8\xFF", 3) == 0) {
    outcome = decodeJPEG(bytes, &source.width, &source.height, &source.rgb);
  }
  if (outcome == 1) return fail(std::string(kBadHeader));
  if (outcome == 2) return fail(std::string(kIncomplete));
  bytes.clear();
  bytes.shrink_to_fit();
  if (channels == 4) {
    // Colour weighted by its coverage, as a picture without alpha shows it over black.
    const std::size_t n = static_cast<std::size_t>(source.width) * source.height;
    std::uint8_t* px = source.rgb.data();
    for (std::size_t k = 0; k < n; ++k) {
      // Packs four bytes per pixel into three within the same buffer. Alpha is read first, and
      // writes at k * 3 never overtake reads at k * 4, so ascending order is essential. A value of
      // 200 at alpha 128 becomes 200 * 128 / 255 = 100.
      const unsigned a = px[k * 4 + 3];
      for (int c = 0; c < 3; ++c) px[k * 3 + c] = static_cast<std::uint8_t>(px[k * 4 + c] * a / 255);
    }
    source.rgb.resize(n * 3);
  }
  TRY(CanvasSize canvas, canvasForRatio(ratio));
  const Picture placed = placeOnCanvas(source, canvas);
  // Each attempt encodes the same placed pixels, so losses do not add up. The limit applies to the
  // JPEG before base64: 650,000 bytes become 866,668 characters plus the prefix.
  for (int quality : kFrameQualities) {
    TRY(std::string jpeg, encodeJPEG(placed, quality));
    if (jpeg.size() <= kFrameJPEGLimit) return "data:image/jpeg;base64," + crypto::base64Encode(jpeg);
  }
  return fail(std::string(kTooLarge));
}

}  // namespace tavio::cloudvideo
