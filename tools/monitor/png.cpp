/*
 * Encodes an image as an 8-bit RGB PNG in memory, row by row through libpng, whose write callback
 * appends to the returned string. A libpng error gives an empty string.
 */
#include "tools/monitor/png.hpp"

#include <png.h>

#include <csetjmp>

namespace monitor {

namespace {

void append(png_structp png, png_bytep data, png_size_t size) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), size);
}

// Needed although empty: given a null flush function, libpng would use its own, which takes the io
// pointer for a FILE.
void no_flush(png_structp) {}

}  // namespace

std::string encode_png(const tools::Image& image) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // libpng errors jump back here. png and info are not changed after setjmp, so they still hold
  // what must be freed.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, append, no_flush);
  // The pictures are large flat areas: the fastest level with the Sub filter keeps them small
  // and costs a few milliseconds.
  png_set_compression_level(png, 1);
  png_set_filter(png, 0, PNG_FILTER_SUB);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width()), static_cast<png_uint_32>(image.height()),
               8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < image.height(); ++y) png_write_row(png, image.row(y));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace monitor
