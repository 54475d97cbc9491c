/*
 * Reads a noise mask line by line, splits each word into a pixel and its channel flags, and stops
 * at the first line that breaks a rule. Damage still returns true and keeps the pixels read before
 * it; false means that the file could not be opened or read.
 */
#include "formats/mask.hpp"

#include <string_view>

#include "formats/layout.hpp"

namespace formats {

bool read_mask(const std::filesystem::path& path, MaskFile& mask, std::string& why) {
  LineReader lines;
  if (!lines.open(path)) {
    why = lines.why();
    return false;
  }
  mask.flags.fill(0);
  mask.pixels = 0;
  mask.channel = {};
  mask.damage.reset();
  // Starting below 0 lets pixel 0 pass the order test.
  long long previous = -1;
  // Whether it stayed the file it was is looked at whenever the reading ends; a change outweighs
  // the damage found.
  auto finish = [&] {
    lines.finish();
    mask.source = lines.source();
    if (!mask.source.changed()) return;
    Damage d;
    d.line = lines.line_number() + 1;
    d.byte = lines.offset();
    d.what = "the file changed while it was read: " + mask.source.change();
    mask.damage = std::move(d);
  };
  auto fail = [&](std::string what) {
    Damage d;
    d.line = lines.line_number();
    d.byte = lines.line_offset();
    d.what = std::move(what);
    mask.damage = std::move(d);
    // Runs after the damage is stored, so that a change of the file can replace it.
    finish();
  };
  while (std::optional<LineReader::Line> line = lines.next()) {
    const std::optional<std::int32_t> value =
        line->ended ? parse_hex_line(std::string_view(line->text, line->size)) : std::nullopt;
    if (!value) {
      fail("expected \"0x\" and 8 lower-case hex digits, found " + found(*line));
      return true;
    }
    const std::uint32_t word = static_cast<std::uint32_t>(*value);
    const long long pixel = mask_pixel(word);
    const std::uint8_t flags = mask_flags(word);
    // Must come before flags is indexed, since it also bounds the pixel. The word 0x00000108
    // fails: bit 3 is neither index nor flag.
    if (!mask_word_in_range(word)) {
      fail("mask word \"" + quote(std::string_view(line->text, line->size)) +
           "\" has bits set outside the pixel index and the channel flags");
      return true;
    }
    if (flags == 0) {
      fail("mask word \"" + quote(std::string_view(line->text, line->size)) + "\" flags no channel");
      return true;
    }
    // Equality is refused too, so a pixel cannot be counted twice.
    if (pixel <= previous) {
      fail("pixel " + std::to_string(pixel) + " after pixel " + std::to_string(previous) +
           ": the lines are not in ascending pixel order");
      return true;
    }
    previous = pixel;
    mask.flags[static_cast<std::size_t>(pixel)] = flags;
    ++mask.pixels;
    for (int c = 0; c < 3; ++c)
      if (flags & channel_flag(c)) ++mask.channel[static_cast<std::size_t>(c)];
  }
  // next() ends alike at the end of the file and at a read error; failed() tells them apart.
  if (lines.failed()) {
    why = lines.why();
    return false;
  }
  finish();
  return true;
}

}  // namespace formats
