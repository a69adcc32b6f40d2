/*
 * Turns PNG or JPEG bytes into 8-bit RGBA pixels, shrinks them over white and packs the result as
 * a JPEG data URL. ImageDataURL runs the whole path: read, decodeImage, downscaleOverWhite,
 * encodeJPEG, base64. Between the steps an image is one block of rows, width * 4 bytes each with
 * no padding. Both codec libraries report errors by a long jump, which skips destructors, so the
 * codec functions return a bool, keep their buffers where a jump cannot lose them, and leave it to
 * their callers to build a Result.
 */
#include "studioai/image.h"

#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "core/crypto.h"
#include "core/files.h"

namespace tavio::studioai {

namespace {

// ---- PNG ----

struct PngSource {
  // Points into the caller's bytes without owning them, so they must outlive the decoding. `pos`
  // stays at or below `size`.
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;
};

void pngRead(png_structp png, png_bytep out, png_size_t n) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  // Compares with what is left instead of adding to pos, which could overflow: with size 100 and
  // pos 90, a request for 16 bytes fails because 10 < 16. png_error does not return, so the copy
  // is not reached.
  if (src->size - src->pos < n) png_error(png, "truncated");
  std::memcpy(out, src->data + src->pos, n);
  src->pos += n;
}

void pngWarn(png_structp, png_const_charp) {}
// libpng requires an error handler that does not return; this one lands at the setjmp in decodePNG
// with the value 1.
void pngFail(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// Plain C control flow only between setjmp and longjmp: the vector is owned
// by the caller and only resized through a pointer before decoding starts.
bool decodePNG(std::string_view bytes, std::int64_t maxPixels, RGBAImage* out) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngFail, pngWarn);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  PngSource src{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), 0};
  // The pointer itself is not changed after setjmp, so it is still valid after a jump and the
  // delete at the end is reached on either path.
  std::vector<png_bytep>* rows = new std::vector<png_bytep>();
  bool ok = false;
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_set_read_fn(png, &src, pngRead);
    png_read_info(png, info);
    png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
    // The size is checked from the header before any pixel memory is reserved. The product is
    // taken in 64 bits, since 70000 x 70000 is 4.9 billion and does not fit in 32.
    if (w > 0 && h > 0 && static_cast<std::int64_t>(w) * h <= maxPixels) {
      int color = png_get_color_type(png, info);
      // The settings from here on bring each PNG form to 8-bit RGBA, and must be made before
      // png_read_update_info.
      png_set_strip_16(png);
      png_set_packing(png);
      if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
      // Scales low-depth gray to the full range: a 1-bit white of 1 becomes 255. Unpacking alone
      // would leave it at 1, nearly black.
      if (color == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8) png_set_expand_gray_1_2_4_to_8(png);
      if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
      if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
      // Adds an opaque fourth byte where the image has no alpha channel; existing alpha is kept.
      png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
      png_set_interlace_handling(png);
      png_read_update_info(png, info);
      // After the update this is the row size with the conversions applied. Anything but four
      // bytes per pixel would not fit the rows laid out below.
      if (png_get_rowbytes(png, info) == static_cast<png_size_t>(w) * 4) {
        out->width = static_cast<int>(w);
        out->height = static_cast<int>(h);
        out->pixels.resize(static_cast<std::size_t>(w) * h * 4);
        rows->resize(h);
        // libpng writes straight into out->pixels: at width 100, row 2 starts at byte 800. The
        // vector must not be resized once these pointers are taken.
        for (png_uint_32 y = 0; y < h; ++y) (*rows)[y] = out->pixels.data() + static_cast<std::size_t>(y) * w * 4;
        png_read_image(png, rows->data());
        // Set after the last call that can jump, so an error always finds it still false.
        ok = true;
      }
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  delete rows;
  return ok;
}

// ---- JPEG ----

struct JpegError {
  // Must stay the first member: libjpeg hands back a pointer to the manager, and jpegFail casts it
  // to the whole struct.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void jpegFail(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); }
void jpegQuiet(j_common_ptr, int) {}

// Errors jump back to the caller's setjmp; warnings are not printed.
jpeg_error_mgr* quietErrors(JpegError& err) {
  jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegFail;
  err.mgr.emit_message = jpegQuiet;
  return &err.mgr;
}

bool decodeJPEG(std::string_view bytes, std::int64_t maxPixels, RGBAImage* out) {
  jpeg_decompress_struct cinfo{};
  JpegError err{};
  // Needed before jpeg_create_decompress, which can already report an error.
  cinfo.err = quietErrors(err);
  bool ok = false;
  if (setjmp(err.jump) == 0) {
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
    // libjpeg turns YCCK into CMYK but not into RGB, so both four-channel forms are read as CMYK
    // and converted by hand below.
    bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    std::int64_t w = cinfo.image_width, h = cinfo.image_height;
    if (w > 0 && h > 0 && w * h <= maxPixels) {
      jpeg_start_decompress(&cinfo);
      int comps = cinfo.output_components;
      out->width = static_cast<int>(cinfo.output_width);
      out->height = static_cast<int>(cinfo.output_height);
      out->pixels.resize(static_cast<std::size_t>(out->width) * out->height * 4);
      // Taken from libjpeg's image pool, so the library frees it, also after a jump.
      JSAMPARRAY line = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                                   cinfo.output_width * comps, 1);
      while (cinfo.output_scanline < cinfo.output_height) {
        // Read first because jpeg_read_scanlines advances output_scanline.
        std::size_t y = cinfo.output_scanline;
        jpeg_read_scanlines(&cinfo, line, 1);
        std::uint8_t* dst = out->pixels.data() + y * out->width * 4;
        const JSAMPLE* s = line[0];
        for (int x = 0; x < out->width; ++x, s += comps, dst += 4) {
          // For a cyan byte of 200 and a black byte of 128, red is 200 * 128 / 255 = 100. A black
          // byte of 0 is full ink and gives 0.
          if (comps == 4) {
            // Adobe CMYK is stored inverted: the values are already 255 - ink.
            dst[0] = static_cast<std::uint8_t>(s[0] * s[3] / 255);
            dst[1] = static_cast<std::uint8_t>(s[1] * s[3] / 255);
            dst[2] = static_cast<std::uint8_t>(s[2] * s[3] / 255);
          } else if (comps == 3) {
            dst[0] = s[0], dst[1] = s[1], dst[2] = s[2];
          } else {
            dst[0] = dst[1] = dst[2] = s[0];
          }
          dst[3] = 0xFF;
        }
      }
      jpeg_finish_decompress(&cinfo);
      ok = true;
    }
  }
  jpeg_destroy_decompress(&cinfo);
  return ok;
}

// The row and output buffers belong to encodeJPEG, so a jump out of libjpeg does not lose them.
// rgbRow must hold width * 3 bytes.
bool encodeJPEGInto(const RGBAImage& img, int quality, std::vector<std::uint8_t>* rgbRow, unsigned char** buf,
                    unsigned long* size) {
  jpeg_compress_struct cinfo{};
  JpegError err{};
  cinfo.err = quietErrors(err);
  bool ok = false;
  if (setjmp(err.jump) == 0) {
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, buf, size);
    cinfo.image_width = static_cast<JDIMENSION>(img.width);
    cinfo.image_height = static_cast<JDIMENSION>(img.height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // Depends on in_color_space being set, and resets the quality tables, so jpeg_set_quality has
    // to follow it.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
      // The alpha byte is dropped without blending; transparency has to be resolved beforehand, as
      // downscaleOverWhite does.
      const std::uint8_t* src = img.pixels.data() + static_cast<std::size_t>(cinfo.next_scanline) * img.width * 4;
      for (int x = 0; x < img.width; ++x) {
        (*rgbRow)[x * 3] = src[x * 4];
        (*rgbRow)[x * 3 + 1] = src[x * 4 + 1];
        (*rgbRow)[x * 3 + 2] = src[x * 4 + 2];
      }
      JSAMPROW row = rgbRow->data();
      jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    ok = true;
  }
  jpeg_destroy_compress(&cinfo);
  return ok;
}

}  // namespace

// The leading bytes choose the decoder, not a file name. An unknown format, too many pixels and a
// decoding error all give the same message.
Result<RGBAImage> decodeImage(std::string_view bytes, std::int64_t maxPixels) {
  RGBAImage img;
  bool ok = false;
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), "\x89PNG\r\n\x1a\n", 8) == 0) {
    ok = decodePNG(bytes, maxPixels, &img);
  } else if (bytes.size() >= 3 && std::memcmp(bytes.data(), "\xFF\xD8\xFF", 3) == 0) {
    ok = decodeJPEG(bytes, maxPixels, &img);
  }
  if (!ok) return fail(std::string(MsgImageUnreadable));
  return img;
}

Result<std::string> encodeJPEG(const RGBAImage& img, int quality) {
  // encodeJPEGInto walks the rows without further checks, so the buffer must match the dimensions
  // exactly.
  if (img.width <= 0 || img.height <= 0 || img.pixels.size() != static_cast<std::size_t>(img.width) * img.height * 4)
    return fail("图片为空");
  std::vector<std::uint8_t> row(static_cast<std::size_t>(img.width) * 3);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  bool ok = encodeJPEGInto(img, std::clamp(quality, 1, 100), &row, &buf, &size);
  std::string out;
  if (ok && buf) out.assign(reinterpret_cast<const char*>(buf), size);
  // libjpeg allocated the buffer with malloc because it was passed in as null, hence free. This
  // comes before the failure return so that both outcomes release it.
  std::free(buf);
  if (!ok) return fail("JPEG 编码失败");
  return out;
}

// Averages a block of source pixels for each output pixel. Width and height must be above zero,
// since the larger one is a divisor; ImageDataURL checks this first.
RGBAImage downscaleOverWhite(const RGBAImage& src, int longestEdge) {
  const int w = src.width, h = src.height;
  // Capped at 1, so small images are not enlarged. With a longest edge of 1024, 4096 x 2048
  // becomes 1024 x 512, while 4096 x 3 has its height of 0.75 raised to 1.
  double scale = std::min(1.0, static_cast<double>(longestEdge) / static_cast<double>(std::max(w, h)));
  const int ow = std::max(1, static_cast<int>(static_cast<double>(w) * scale));
  const int oh = std::max(1, static_cast<int>(static_cast<double>(h) * scale));
  RGBAImage out{ow, oh, std::vector<std::uint8_t>(static_cast<std::size_t>(ow) * oh * 4)};
  // Gives the half-open source range of one output pixel. Size 10 onto 4 yields 0-2, 2-5, 5-7 and
  // 7-10, so neighbours meet without gap or overlap.
  auto cell = [](int i, int size, int outSize) {
    int a = static_cast<int>(static_cast<std::int64_t>(i) * size / outSize);
    int b = static_cast<int>(static_cast<std::int64_t>(i + 1) * size / outSize);
    if (b <= a) b = a + 1;
    return std::pair{a, std::min(b, size)};
  };
  for (int oy = 0; oy < oh; ++oy) {
    auto [y0, y1] = cell(oy, h, oh);
    // Limits the work on large blocks to at most five samples per axis: a length of 12 steps by 4
    // and reads 3.
    const int stepY = std::max(1, (y1 - y0) / 3);
    for (int ox = 0; ox < ow; ++ox) {
      auto [x0, x1] = cell(ox, w, ow);
      const int stepX = std::max(1, (x1 - x0) / 3);
      std::uint64_t sum[3] = {0, 0, 0};
      std::uint64_t n = 0;
      for (int y = y0; y < y1; y += stepY) {
        const std::uint8_t* row = src.pixels.data() + static_cast<std::size_t>(y) * w * 4;
        for (int x = x0; x < x1; x += stepX) {
          const std::uint8_t* p = row + static_cast<std::size_t>(x) * 4;
          const std::uint32_t a = p[3];
          const std::uint32_t a16 = a | (a << 8);
          for (int c = 0; c < 3; ++c) {
            std::uint32_t v = p[c];
            v = (v | (v << 8)) * a / 0xFF;  // premultiplied, 16 bits
            // Adds white for the uncovered share. Colour 100 at alpha 128 gives 12900 + 32639 =
            // 45539, which ends as 177 after the shift; alpha 0 gives pure white, and alpha 255
            // keeps the colour.
            sum[c] += v + (0xFFFF - a16);
          }
          ++n;
        }
      }
      std::uint8_t* dst = out.pixels.data() + (static_cast<std::size_t>(oy) * ow + ox) * 4;
      for (int c = 0; c < 3; ++c) dst[c] = static_cast<std::uint8_t>((sum[c] / n) >> 8);
      dst[3] = 0xFF;
    }
  }
  return out;
}

Result<std::string> ImageDataURL(const std::filesystem::path& path, int longestEdge) {
  TRY(std::string bytes, files::readFile(path));
  TRY(RGBAImage img, decodeImage(bytes));
  if (img.width <= 0 || img.height <= 0) return fail("图片为空");
  // Runs even for an image that is small enough already, because JPEG has no alpha and this step
  // lays the picture over white.
  RGBAImage small = downscaleOverWhite(img, longestEdge);
  TRY(std::string jpeg, encodeJPEG(small, 80));
  return "data:image/jpeg;base64," + crypto::base64Encode(jpeg);
}

}  // namespace tavio::studioai
