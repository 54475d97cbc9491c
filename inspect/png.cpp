#include "inspect/png.hpp"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "program/program.hpp"

namespace inspect {

namespace {

// Where libpng puts the encoded picture, and its complaint when it fails.
struct Sink {
  std::string* bytes;
  bool out_of_memory = false;
  char error[256] = "libpng failed";
};

extern "C" void png_failed(png_structp png, png_const_charp message) {
  auto* sink = static_cast<Sink*>(png_get_error_ptr(png));
  std::snprintf(sink->error, sizeof sink->error, "%s", message);
  png_longjmp(png, 1);
}

extern "C" void png_warned(png_structp, png_const_charp) {}

extern "C" void png_append(png_structp png, png_bytep data, png_size_t n) {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  try {
    sink->bytes->append(reinterpret_cast<const char*>(data), n);
  } catch (const std::bad_alloc&) {
    sink->out_of_memory = true;
  }
  if (sink->out_of_memory) png_error(png, "out of memory");
}

extern "C" void png_flushed(png_structp) {}

// libpng's allocations: one that fails is out of memory, told as in every program of ours.
extern "C" png_voidp png_allocate(png_structp, png_alloc_size_t n) {
  void* p = std::malloc(n);
  if (p == nullptr) program::out_of_memory();
  return p;
}

extern "C" void png_release(png_structp, png_voidp p) { std::free(p); }

}  // namespace

bool encode_png(const Image& image, std::string& bytes, std::string& why, bool fast) {
  Sink sink{&bytes};
  png_structp png = png_create_write_struct_2(PNG_LIBPNG_VER_STRING, &sink, png_failed, png_warned, nullptr,
                                              png_allocate, png_release);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    why = sink.error;
    return false;
  }
  png_set_write_fn(png, &sink, png_append, png_flushed);
  if (fast) {
    // Large flat areas: the fastest level with the Sub filter keeps them small and costs a few
    // milliseconds.
    png_set_compression_level(png, 1);
    png_set_filter(png, 0, PNG_FILTER_SUB);
  }
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width()), static_cast<png_uint_32>(image.height()),
               8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < image.height(); ++y) png_write_row(png, image.row(y));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

long long png_max_width() { return PNG_USER_WIDTH_MAX; }
long long png_max_height() { return PNG_USER_HEIGHT_MAX; }

}  // namespace inspect
