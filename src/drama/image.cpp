/*
 * Turns PNG or JPEG bytes into tightly packed RGBA pixels, cuts or shrinks such pictures, and
 * writes them as JPEG. decodeImage chooses the decoder by signature, and both decoders refuse an
 * oversized picture from its header, before its pixels are allocated. The libjpeg calls sit in two
 * helpers that hold the setjmp, while their callers own the buffers and turn a failure into an
 * error text. CropImage, scaleToFit and encodeJPEG all rely on rgba holding exactly width × height
 * × 4 bytes.
 */
#include "drama/image.h"

#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "core/format.h"

namespace tavio::drama {

namespace {

constexpr const char* kUnknownFormat = "图片格式无法识别，仅支持 PNG 或 JPEG";
constexpr const char* kTooLarge = "图片尺寸过大";

bool isPNG(std::string_view b) { return b.size() >= 8 && std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) == 0; }
bool isJPEG(std::string_view b) { return b.size() >= 3 && std::memcmp(b.data(), "\xff\xd8\xff", 3) == 0; }

Result<Image> decodePNG(std::string_view bytes) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()))
    return fail(format("图片解码失败：%s", png.message));
  // The product is taken in 64 bits, since two 32-bit sides could wrap to a small number and pass.
  // 8192 × 8192 is exactly the limit and is accepted, which means 256 MiB of RGBA. A side of zero
  // gets the same refusal.
  if (png.width == 0 || png.height == 0 ||
      static_cast<std::int64_t>(png.width) * png.height > kMaxImagePixels) {
    png_image_free(&png);
    return fail(kTooLarge);
  }
  // Set before PNG_IMAGE_SIZE, which computes the buffer size from the format; libpng converts
  // grey, palette and 16-bit pictures to it while reading.
  png.format = PNG_FORMAT_RGBA;
  Image img;
  img.width = static_cast<int>(png.width);
  img.height = static_cast<int>(png.height);
  img.rgba.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, img.rgba.data(), 0, nullptr)) {
    std::string why = png.message;
    png_image_free(&png);
    return fail(format("图片解码失败：%s", why));
  }
  return img;
}

// libjpeg reports errors through error_exit, which must not return: it jumps
// back to the call with the library's message.
struct JpegError {
  // Must stay the first member: jpegErrorExit gets only the pointer to the mgr and casts it back
  // to the whole JpegError.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpegErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Warnings and traces are dropped instead of going to stderr. They do not stop libjpeg, so a
// picture with some damaged data can still decode.
void jpegQuiet(j_common_ptr, int) {}

// Returns false with err.message filled on a library error. Only plain data
// lives across the jump.
bool decodeJPEGInto(std::string_view bytes, JpegError& err, jpeg_decompress_struct& cinfo, Image& img,
                    bool& tooLarge) {
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegErrorExit;
  err.mgr.emit_message = jpegQuiet;
  // Stands before jpeg_create_decompress because that call can already fail. Destroying is
  // harmless even then, since the caller hands in a zeroed cinfo.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  if (cinfo.image_width == 0 || cinfo.image_height == 0 ||
      static_cast<std::int64_t>(cinfo.image_width) * cinfo.image_height > kMaxImagePixels) {
    tooLarge = true;
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // Has to come between the header, which sets a default output colour space, and the start, which
  // fixes the conversion. The alpha byte is filled with 255.
  cinfo.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  img.width = static_cast<int>(cinfo.output_width);
  img.height = static_cast<int>(cinfo.output_height);
  img.rgba.resize(static_cast<size_t>(img.width) * img.height * 4);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = img.rgba.data() + static_cast<size_t>(cinfo.output_scanline) * img.width * 4;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

Result<Image> decodeJPEG(std::string_view bytes) {
  // These live outside the function that calls setjmp, so a jump skips no destructor, and
  // err.message is still there to be read after the failure.
  JpegError err{};
  jpeg_decompress_struct cinfo{};
  Image img;
  bool tooLarge = false;
  if (!decodeJPEGInto(bytes, err, cinfo, img, tooLarge)) {
    if (tooLarge) return fail(kTooLarge);
    return fail(format("图片解码失败：%s", err.message));
  }
  return img;
}

bool encodeJPEGInto(const Image& img, int quality, JpegError& err, jpeg_compress_struct& cinfo, unsigned char*& out,
                    unsigned long& outSize) {
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegErrorExit;
  err.mgr.emit_message = jpegQuiet;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &out, &outSize);
  cinfo.image_width = static_cast<JDIMENSION>(img.width);
  cinfo.image_height = static_cast<JDIMENSION>(img.height);
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&cinfo);
  // Follows jpeg_set_defaults, which would put the quality back to its own default; the defaults
  // in turn need in_color_space to be set already.
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    auto* row = const_cast<JSAMPROW>(img.rgba.data() + static_cast<size_t>(cinfo.next_scanline) * img.width * 4);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

Result<Image> decodeImage(std::string_view bytes) {
  if (isPNG(bytes)) return decodePNG(bytes);
  if (isJPEG(bytes)) return decodeJPEG(bytes);
  return fail(kUnknownFormat);
}

Result<std::string> encodeJPEG(const Image& img, int quality) {
  // The encoder reads width × 4 bytes for each row without knowing the buffer's size, so a shorter
  // rgba would be read past its end.
  if (img.width <= 0 || img.height <= 0 ||
      img.rgba.size() != static_cast<size_t>(img.width) * static_cast<size_t>(img.height) * 4)
    return fail("图片数据无效");
  JpegError err{};
  jpeg_compress_struct cinfo{};
  // Starting from null makes libjpeg allocate the output with malloc, hence std::free below. The
  // final size is known only after jpeg_finish_compress, so the bytes are copied on success alone.
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  bool ok = encodeJPEGInto(img, std::clamp(quality, 1, 100), err, cinfo, out, outSize);
  std::string bytes;
  if (ok) bytes.assign(reinterpret_cast<const char*>(out), outSize);
  std::free(out);
  if (!ok) return fail(format("图片编码失败：%s", err.message));
  return bytes;
}

Result<Image> CropImage(const Image& img, const Crop& c) {
  if (!std::isfinite(c.x) || !std::isfinite(c.y) || !std::isfinite(c.width) || !std::isfinite(c.height))
    return fail("裁剪范围无效");
  // The small excess over 1 admits fractions whose sum was rounded upwards; the clamps below bring
  // an edge that lands outside back to the border.
  if (!(c.x >= 0 && c.y >= 0 && c.width > 0 && c.height > 0 && c.x + c.width <= 1.000001 &&
        c.y + c.height <= 1.000001))
    return fail("裁剪范围须位于图片内");
  // Both edges are truncated, not the width, so neighbouring crops meet without gap or overlap. On
  // 101 pixels, x 0.25 and width 0.5 give 25.25 and 75.75, so columns 25 to 74 are copied, and a
  // crop from 0.75 starts at 75.
  auto edge = [](double f, int extent) { return static_cast<long long>(std::trunc(f * extent)); };
  long long left = edge(c.x, img.width), right = edge(c.x + c.width, img.width);
  long long top = edge(c.y, img.height), bottom = edge(c.y + c.height, img.height);
  if (left > right) std::swap(left, right);
  if (top > bottom) std::swap(top, bottom);
  left = std::clamp<long long>(left, 0, img.width);
  right = std::clamp<long long>(right, 0, img.width);
  top = std::clamp<long long>(top, 0, img.height);
  bottom = std::clamp<long long>(bottom, 0, img.height);
  if (right - left < 2 || bottom - top < 2) return fail("裁剪区域过小");
  Image out;
  out.width = static_cast<int>(right - left);
  out.height = static_cast<int>(bottom - top);
  out.rgba.resize(static_cast<size_t>(out.width) * out.height * 4);
  for (int y = 0; y < out.height; ++y) {
    const auto* src = img.rgba.data() + ((static_cast<size_t>(top) + y) * img.width + left) * 4;
    std::memcpy(out.rgba.data() + static_cast<size_t>(y) * out.width * 4, src, static_cast<size_t>(out.width) * 4);
  }
  return out;
}

Image scaleToFit(const Image& img, int longest) {
  int side = std::max(img.width, img.height);
  if (side <= longest || side <= 0) return img;
  double factor = static_cast<double>(longest) / side;
  Image out;
  // Truncation could leave a thin side at zero: 4000 × 3 with longest 1000 has factor 0.25 and
  // becomes 1000 × 1, not 1000 × 0.
  out.width = std::max(1, static_cast<int>(img.width * factor));
  out.height = std::max(1, static_cast<int>(img.height * factor));
  out.rgba.resize(static_cast<size_t>(out.width) * out.height * 4);
  for (int y = 0; y < out.height; ++y) {
    // Rounds down, so the source row stays below img.height: from 1080 to 540 rows, the last y of
    // 539 reads row 1078. The 64-bit product keeps long sides from overflowing, and sx works
    // alike.
    long long sy = static_cast<long long>(y) * img.height / out.height;
    for (int x = 0; x < out.width; ++x) {
      long long sx = static_cast<long long>(x) * img.width / out.width;
      std::memcpy(out.rgba.data() + (static_cast<size_t>(y) * out.width + x) * 4,
                  img.rgba.data() + (static_cast<size_t>(sy) * img.width + sx) * 4, 4);
    }
  }
  return out;
}

}  // namespace tavio::drama
