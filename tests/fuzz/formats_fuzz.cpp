// fuzz_formats: the readers of every file a user hands the tools (formats/): frame files in the
// three encodings, burst files, noise scan files (FrameReader, as frame_info, frame_png and
// frame_export read them), a frame at its place (read_frame_at and check_separators, as the
// monitor reads them), holes in text files (hole_damage), noise maps (read_map), masks
// (read_mask) and the kind a raw text file's first line tells (kind_of).
//
// Input: byte 0 is the control byte.
//   bits 0-2  the kind: 0 text, 1 sparse, 2 dense, 3 burst-text, 4 burst-sparse, 5 noise-scan,
//             6 map, 7 mask
//   bit 3     expand: text kinds and masks take run lines "!COUNT [WORD [STEP]]" (hexadecimal
//             fields) for COUNT lines "0x%08x" of WORD, WORD + STEP, ... ("!14a00 0 1" is the
//             84480 sample lines of a frame); binary kinds and maps are the rest of the input
//             (from byte 3) repeated up to a length that bytes 1 and 2 give
//   bit 4     a hole behind the contents: the file is made 64 KiB times (1 + byte 1 % 32) longer
//             without being written
// Every reader is held against a plain reference written here from the formats: the frames,
// events, values and pixels read, whether the file is whole, and where the damage is (frame,
// line, byte). A file that nothing changes must never read as changed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "formats/kinds.hpp"
#include "formats/layout.hpp"
#include "formats/map.hpp"
#include "formats/mask.hpp"
#include "formats/reader.hpp"
#include "harness.hpp"

namespace {

using formats::Kind;
using fuzz::fail;
using fuzz::printable;

constexpr Kind kinds[] = {Kind::text,         Kind::sparse,     Kind::dense, Kind::burst_text,
                          Kind::burst_sparse, Kind::noise_scan, Kind::map,   Kind::mask};
// A name of each kind (the readers do not look at it but kind_of does).
constexpr const char* names[] = {"f_raw_1.txt", "f_raw_1.bin",   "f_raw_d_1.bin", "f_raw_2.txt",
                                 "f_raw_2.bin", "hotpixel0.dro", "rms0.dro",      "hot.dro"};

// The file's bytes, built in place: an event of text frames and a hole's worth beside it.
constexpr std::size_t most = std::size_t{8} << 20;
char file[most + (std::size_t{2} << 20)];

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool field(const char*& p, const char* end, std::uint32_t& value) {
  while (p < end && *p == ' ') ++p;
  if (p == end || hex_value(*p) < 0) return false;
  value = 0;
  for (; p < end && hex_value(*p) >= 0; ++p) value = value << 4 | static_cast<std::uint32_t>(hex_value(*p));
  return true;
}

// The contents of a text file from the input, run lines expanded; its size.
std::size_t expand_text(std::string_view in) {
  static constexpr char hex[] = "0123456789abcdef";
  std::size_t n = 0;
  while (!in.empty()) {
    const std::size_t lf = in.find('\n');
    const std::string_view line = in.substr(0, lf);
    const std::size_t taken = lf == std::string_view::npos ? in.size() : lf + 1;
    if (!line.empty() && line.front() == '!') {
      const char* p = line.data() + 1;
      const char* end = line.data() + line.size();
      std::uint32_t count = 0, word = 0, step = 1;
      if (field(p, end, count)) {
        field(p, end, word) && field(p, end, step);
        for (std::uint32_t i = 0; i < count && n + 11 <= most; ++i, word += step) {
          file[n++] = '0';
          file[n++] = 'x';
          for (int d = 7; d >= 0; --d) file[n++] = hex[(word >> (4 * d)) & 15];
          file[n++] = '\n';
        }
      }
    } else {
      const std::size_t copy = std::min(taken, most - n);
      std::memcpy(file + n, in.data(), copy);
      n += copy;
    }
    in.remove_prefix(taken);
  }
  return n;
}

void write_file(const char* name, std::size_t n) {
  const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot create %s: %s", name, std::strerror(errno));
  for (std::size_t done = 0; done < n;) {
    const ssize_t w = ::write(fd, file + done, n - done);
    if (w <= 0) fail("cannot write %s: %s", name, std::strerror(errno));
    done += static_cast<std::size_t>(w);
  }
  ::close(fd);
}

// ---- the references

// Where a reference finds a file to break, or that it is whole.
struct Ref {
  long long frames = 0;  // whole frames read before the damage (or in all)
  bool whole = true;
  long long line = 0, byte = 0;
};

bool hex_line_at(std::string_view f, std::size_t at) {
  if (at + 11 > f.size() || f[at] != '0' || f[at + 1] != 'x' || f[at + 10] != '\n') return false;
  for (std::size_t i = at + 2; i < at + 10; ++i)
    if (!((f[i] >= '0' && f[i] <= '9') || (f[i] >= 'a' && f[i] <= 'f'))) return false;
  return true;
}

// A text frame file (burst: events of a separator line and five frames), line by line.
Ref text_reference(std::string_view f, bool burst) {
  Ref r;
  std::size_t pos = 0;
  long long line = 1;
  auto damage = [&] {
    r.whole = false;
    r.line = line;
    r.byte = static_cast<long long>(pos);
    return r;
  };
  auto is_line = [&](std::string_view text) { return f.substr(pos, text.size()) == text; };
  for (;;) {
    if (burst && r.frames % 5 == 0) {
      if (pos == f.size()) return r;
      if (!is_line("cccccccccc\n")) return damage();
      pos += 11;
      ++line;
    }
    if (pos == f.size()) {
      if (!burst) return r;
      return damage();  // the event ends early
    }
    if (!is_line("marker\n")) return damage();
    pos += 7;
    ++line;
    for (int s = 0; s < formats::frame_size; ++s, pos += 11, ++line)
      if (!hex_line_at(f, pos)) return damage();
    ++r.frames;
  }
}

Ref binary_reference(std::size_t size, Kind kind) {
  Ref r;
  const std::size_t fb = formats::frame_bytes(kind);
  r.frames = static_cast<long long>(size / fb);
  if (size % fb != 0 || (kind == Kind::burst_sparse && r.frames % 5 != 0)) {
    r.whole = false;
    r.byte = size % fb != 0 ? r.frames * static_cast<long long>(fb) : static_cast<long long>(size);
  }
  return r;
}

std::int32_t sample_at(std::string_view f, Kind kind, long long k, std::size_t i) {
  const std::size_t at = static_cast<std::size_t>(formats::frame_offset(kind, k));
  if (kind == Kind::text || kind == Kind::burst_text) {
    std::uint32_t v = 0;
    for (std::size_t d = 0; d < 8; ++d)
      v = v << 4 | static_cast<std::uint32_t>(hex_value(f[at + 7 + 11 * i + 2 + d]));
    return static_cast<std::int32_t>(v);
  }
  return static_cast<std::int16_t>(static_cast<unsigned char>(f[at + 2 * i]) |
                                   static_cast<unsigned char>(f[at + 2 * i + 1]) << 8);
}

const char* result_name(formats::FrameReader::Result r) {
  switch (r) {
    case formats::FrameReader::frame:
      return "frame";
    case formats::FrameReader::end:
      return "end";
    case formats::FrameReader::damaged:
      return "damaged";
    case formats::FrameReader::changed:
      return "changed";
  }
  return "?";
}

// ---- the readers

// written: the bytes written; a hole follows up to f.size().
void frames(Kind kind, const char* name, std::string_view f, std::size_t written) {
  const bool text = kind == Kind::text || kind == Kind::burst_text;
  const Ref ref = text ? text_reference(f, kind == Kind::burst_text) : binary_reference(f.size(), kind);
  const std::size_t stored = static_cast<std::size_t>(formats::samples_per_frame(kind));
  formats::FrameReader reader(kind);
  if (!reader.open(name)) fail("cannot open %s: %s", name, reader.why().c_str());
  formats::FrameReader::Result r;
  std::vector<char> bytes;
  std::vector<std::int32_t> samples;
  formats::Damage at_place;
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open %s: %s", name, std::strerror(errno));
  while ((r = reader.next()) == formats::FrameReader::frame) {
    const long long k = reader.frames() - 1;
    for (std::size_t i = 0; i < stored; ++i)
      if (reader.samples()[i] != sample_at(f, kind, k, i))
        fail("frame %lld, sample %zu: read %d, the file holds %d", k, i, reader.samples()[i],
             sample_at(f, kind, k, i));
    // The monitor's reading of a frame at its place: the same samples.
    const formats::ReadAt a = formats::read_frame_at(fd, kind, k, bytes, samples, at_place);
    if (a != formats::ReadAt::frame) fail("frame %lld reads whole in turn but not at its place", k);
    if (std::memcmp(samples.data(), reader.samples().data(), stored * sizeof(std::int32_t)) != 0)
      fail("frame %lld reads otherwise at its place", k);
  }
  const long long per_event = formats::frames_per_event(kind);
  if (r == formats::FrameReader::changed)
    fail("%s read as changed: %s", name, reader.source().change().c_str());
  const bool whole = r == formats::FrameReader::end;
  if (whole != ref.whole || reader.frames() != ref.frames)
    fail("%s: %s after %lld frames; the reference: %s after %lld (%s)", name, result_name(r), reader.frames(),
         ref.whole ? "whole" : "damaged", ref.frames, printable(reader.damage().what));
  if (reader.events() != reader.frames() / per_event)
    fail("events %lld of %lld frames", reader.events(), reader.frames());
  if (!whole) {
    const formats::Damage& d = reader.damage();
    if (!d.frame || *d.frame != ref.frames || d.line != ref.line || d.byte != ref.byte)
      fail("damage at frame %lld, line %lld, byte %lld; the reference: frame %lld, line %lld, byte %lld: %s",
           d.frame.value_or(-1), d.line, d.byte, ref.frames, ref.line, ref.byte, printable(d.what));
    if ((per_event > 1) != d.event.has_value() || (d.event && *d.event != ref.frames / per_event))
      fail("damage in event %lld of frame %lld", d.event.value_or(-1), ref.frames);
    // At its place, the damaged frame breaks where it does in turn (when its bytes are there).
    const long long k = ref.frames;
    if (formats::frame_offset(kind, k) + static_cast<long long>(formats::frame_bytes(kind)) <=
        static_cast<long long>(f.size())) {
      const formats::ReadAt a = formats::read_frame_at(fd, kind, k, bytes, samples, at_place);
      if (a != formats::ReadAt::damaged || at_place.line != d.line || at_place.byte != d.byte)
        fail("frame %lld at its place: %d at line %lld, byte %lld; in turn line %lld, byte %lld", k,
             static_cast<int>(a), at_place.line, at_place.byte, d.line, d.byte);
    }
  }
  // A frame far in is found as a reading through finds it.
  if (!text && ref.frames > 0) {
    formats::FrameReader skipped(kind);
    if (!skipped.open(name)) fail("cannot open %s again", name);
    const long long k = ref.frames - 1;
    skipped.skip_to(k);
    if (skipped.frames() != k || skipped.next() != formats::FrameReader::frame)
      fail("skip_to(%lld) does not reach frame %lld", k, k);
    for (std::size_t i = 0; i < stored; ++i)
      if (skipped.samples()[i] != sample_at(f, kind, k, i)) fail("skip_to(%lld): sample %zu differs", k, i);
  }
  if (text && written < f.size()) {
    // A hole is found where a reading from the start finds the damage: in the frame where the
    // NUL bytes it reads as begin (when the frames before are whole).
    const std::optional<formats::Damage> h = formats::hole_damage(fd, kind, static_cast<long long>(f.size()));
    const formats::Damage& d = reader.damage();
    if (h) {
      if (whole || !h->frame || *h->frame < ref.frames)
        fail("a hole at frame %lld, where the reading breaks at frame %lld", h->frame.value_or(-1),
             ref.frames);
      if (*h->frame == ref.frames && (h->line != d.line || h->byte != d.byte || h->what != d.what))
        fail("the hole: line %lld, byte %lld: %s; the reading: line %lld, byte %lld: %s", h->line, h->byte,
             printable(h->what), d.line, d.byte, printable(d.what));
    }
    std::size_t zeros = written;
    while (zeros > 0 && f[zeros - 1] == '\0') --zeros;
    long long k = 0;  // the frame in which the NUL bytes begin
    const long long separator = kind == Kind::burst_text ? 11 : 0;
    while (formats::frame_offset(kind, k + 1) - ((k + 1) % per_event == 0 ? separator : 0) <=
           static_cast<long long>(zeros))
      ++k;
    const off_t there = ::lseek(fd, 0, SEEK_HOLE);
    if (there >= 0 && static_cast<std::size_t>(there) < f.size() && !whole && k == ref.frames && !h)
      fail("the hole at byte %lld, its NUL bytes from byte %zu in frame %lld, is not found",
           static_cast<long long>(there), zeros, k);
  }
  ::close(fd);
  // kind_of: a raw text file is a burst one when its first line is the separator.
  if (text) {
    const int k = ::open(name, O_RDONLY | O_CLOEXEC);
    const std::optional<Kind> told = formats::kind_of("x_raw_1.txt", k);
    ::close(k);
    const bool burst = f.substr(0, 11) == "cccccccccc\n";
    if (told != (burst ? Kind::burst_text : Kind::text))
      fail("kind_of tells %d", told ? static_cast<int>(*told) : -1);
  }
}

void map(const char* name, std::string_view f) {
  auto m = std::make_unique<formats::MapFile>();
  std::string why;
  if (!formats::read_map(name, *m, why)) fail("read_map: %s", why.c_str());
  const std::size_t whole = std::min(f.size(), formats::map_bytes);
  if (m->values_read != static_cast<long long>(whole / 4))
    fail("%lld values read of %zu bytes", m->values_read, f.size());
  for (std::size_t p = 0; p < whole / 4; ++p) {
    std::uint32_t bits = 0, want = 0;
    std::memcpy(&bits, &m->values[p], 4);
    for (int b = 3; b >= 0; --b)
      want = want << 8 | static_cast<unsigned char>(f[4 * p + static_cast<std::size_t>(b)]);
    if (bits != want) fail("value %zu: %08x, the file holds %08x", p, bits, want);
  }
  if (m->source.changed()) fail("the map read as changed: %s", m->source.change().c_str());
  if (m->damage.has_value() != (f.size() < formats::map_bytes))
    fail("a map of %zu bytes damaged or not", f.size());
  const long long extra =
      f.size() > formats::map_bytes ? static_cast<long long>(f.size() - formats::map_bytes) : 0;
  if (m->extra_bytes != extra) fail("%lld bytes beyond the map, not %lld", m->extra_bytes, extra);
}

void mask(const char* name, std::string_view f) {
  auto m = std::make_unique<formats::MaskFile>();
  std::string why;
  if (!formats::read_mask(name, *m, why)) fail("read_mask: %s", why.c_str());
  if (m->source.changed()) fail("the mask read as changed: %s", m->source.change().c_str());
  // The reference: well-formed lines of ascending pixels with channel flags, up to the first
  // that is not.
  long long pixels = 0, previous = -1, line = 1;
  std::size_t pos = 0;
  std::optional<long long> bad;
  std::array<std::uint8_t, formats::frame_size> flags{};
  while (pos < f.size()) {
    std::uint32_t word = 0;
    bool ok = hex_line_at(f, pos);
    if (ok) {
      for (std::size_t d = 0; d < 8; ++d)
        word = word << 4 | static_cast<std::uint32_t>(hex_value(f[pos + 2 + d]));
      const long long pixel = word >> 8;
      ok = (word & 0xf8u) == 0 && pixel < formats::frame_size && (word & 7u) != 0 && pixel > previous;
      if (ok) {
        previous = pixel;
        flags[static_cast<std::size_t>(pixel)] = static_cast<std::uint8_t>(word & 7u);
      }
    }
    if (!ok) {
      bad = line;
      break;
    }
    ++pixels;
    pos += 11;
    ++line;
  }
  if (m->pixels != pixels) fail("%lld pixels read, the reference %lld", m->pixels, pixels);
  if (m->damage.has_value() != bad.has_value() ||
      (bad && (m->damage->line != *bad || m->damage->byte != static_cast<long long>(pos))))
    fail("the mask breaks at line %lld, byte %lld; the reference: line %lld, byte %zu",
         m->damage ? m->damage->line : -1, m->damage ? m->damage->byte : -1, bad.value_or(-1), pos);
  if (m->flags != flags) fail("the mask's flags differ from its lines");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::setup();
  if (size == 0) return 0;
  const unsigned control = data[0];
  const Kind kind = kinds[control & 7];
  const char* name = names[control & 7];
  const bool expand = (control & 8) != 0;
  const bool hole = (control & 16) != 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool lines = kind == Kind::text || kind == Kind::burst_text || kind == Kind::mask;
  std::size_t n = 0;
  if (!expand) {
    n = std::min(rest.size(), most);
    std::memcpy(file, rest.data(), n);
  } else if (lines) {
    n = expand_text(rest);
  } else {
    // A length around a few frames (a map: around its size), the rest of the input repeated.
    const std::size_t wanted = size > 2 ? static_cast<std::size_t>(data[1] | data[2] << 8) : 0;
    n = kind == Kind::map ? formats::map_bytes - 4096 + wanted % 8192 : wanted * 8;
    const std::string_view pattern = size > 3 ? rest.substr(2) : std::string_view{};
    for (std::size_t i = 0; i < n; ++i) file[i] = pattern.empty() ? '\0' : pattern[i % pattern.size()];
  }
  write_file(name, n);
  const std::size_t written = n;
  if (hole) {
    // The file made longer without writing: the hole reads as NUL bytes.
    const std::size_t more = (std::size_t{1} + (size > 1 ? data[1] % 32 : 0)) << 16;
    if (::truncate(name, static_cast<off_t>(n + more)) != 0) fail("truncate: %s", std::strerror(errno));
    std::memset(file + n, 0, more);
    n += more;
  }
  const std::string_view f(file, n);
  if (kind == Kind::map)
    map(name, f);
  else if (kind == Kind::mask)
    mask(name, f);
  else
    frames(kind, name, f, written);
  return 0;
}
