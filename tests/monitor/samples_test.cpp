// The samples body the page draws from, decoded here by its documented layout: the header's
// length, the JSON header, the values by slot or by pixel in the type the header names.
#include "monitor/http/samples.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "formats/layout.hpp"
#include "monitor/model/values.hpp"
#include "monitor/model/views.hpp"

namespace {

// Checks the encoded samples body by decoding it independently and comparing the result with known
// inputs. The decoder reads the length, header and values in that order, since the length locates
// the values and the header gives their type and count. One test feeds the encoder hand-made
// values to check type choice and ordering; the other accumulates synthetic sparse frames and
// checks the views built from them. Slots without data come back as NaN, whichever type carried
// them.
struct Decoded {
  nlohmann::json header;
  std::vector<double> values;  // NaN for a slot without data
};

// Little-endian numbers read byte by byte, as the layout says.
std::uint64_t little(const std::string& body, std::size_t at, std::size_t bytes) {
  std::uint64_t v = 0;
  // The unsigned cast stops a byte above 127 from sign-extending over the higher bits. Bytes 9C FF
  // give 0x9C | 0xFF00 = 65436. A body that is too short makes at() throw.
  for (std::size_t b = 0; b < bytes; ++b)
    v |= std::uint64_t{static_cast<unsigned char>(body.at(at + b))} << (8 * b);
  return v;
}

Decoded decode(const std::string& body) {
  Decoded d;
  const std::size_t length = little(body, 0, 4);
  // The values must start on a multiple of 8 bytes, whatever the header's length. ASSERT needs a
  // void function, so a mismatch here is reported and decoding goes on.
  EXPECT_EQ((4 + length) % 8, 0u);
  d.header = nlohmann::json::parse(body.substr(4, length));
  const std::string dtype = d.header.at("dtype");
  const std::size_t count = d.header.at("count");
  const std::size_t size = dtype == "i16" ? 2 : dtype == "f32" ? 4 : 8;
  // Exact equality also rules out stray bytes after the last value.
  EXPECT_EQ(body.size(), 4 + length + count * size);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t raw = little(body, 4 + length + i * size, size);
    if (dtype == "i16") {
      // Narrowing restores the sign: 65436 becomes -100. The lowest value, -32768, is reserved as
      // the mark for no data.
      const auto v = static_cast<std::int16_t>(raw);
      d.values.push_back(v == -32768 ? std::nan("") : v);
    } else if (dtype == "f32") {
      float f;
      const auto u = static_cast<std::uint32_t>(raw);
      std::memcpy(&f, &u, 4);
      d.values.push_back(f);
    } else {
      double f;
      std::memcpy(&f, &raw, 8);
      d.values.push_back(f);
    }
  }
  return d;
}

TEST(Samples, SlotAndPixelOrderAndTheNarrowestExactType) {
  std::vector<double> slots(formats::frame_samples);
  // The cast comes before the subtraction because s is unsigned and 0 - 100 would wrap. The values
  // run from -100 to 3899, so they fit i16.
  for (std::size_t s = 0; s < slots.size(); ++s) slots[s] = static_cast<double>(s % 4000) - 100;
  slots[7] = std::nan("");  // no data there
  const Decoded by_slot = decode(
      monitor::http::encode_samples({{"name", "run_raw_d_5.bin"}}, slots, monitor::http::Order::slot, true));
  EXPECT_EQ(by_slot.header.at("dtype"), "i16");
  EXPECT_EQ(by_slot.header.at("order"), "slot");
  EXPECT_EQ(by_slot.header.at("name"), "run_raw_d_5.bin");
  EXPECT_EQ(by_slot.header.at("width"), 320);
  EXPECT_EQ(by_slot.header.at("rows"), 264);
  EXPECT_EQ(by_slot.header.at("min"), -100);
  EXPECT_EQ(by_slot.header.at("max"), 3899);
  EXPECT_TRUE(std::isnan(by_slot.values[7]));
  EXPECT_EQ(by_slot.values[8], 8 - 100);
  // By pixel: value p is the slot that holds pixel p, (p - 4) mod 84480.
  const Decoded by_pixel =
      decode(monitor::http::encode_samples({}, slots, monitor::http::Order::pixel, true));
  EXPECT_EQ(by_pixel.header.at("order"), "pixel");
  // Pixels 0 and 3 wrap round to slots 84476 and 84479, pixel 4 is slot 0, and pixel 11 is slot 7,
  // the one without data.
  for (int p : {0, 3, 4, 11, 84479}) {
    // Adding 84480 first keeps the operand of % from going negative for pixels below 4.
    const int slot = (p + 84480 - 4) % 84480;
    ASSERT_EQ(formats::pixel_of_slot(slot), p);
    if (slot == 7) {
      EXPECT_TRUE(std::isnan(by_pixel.values[static_cast<std::size_t>(p)]));
    } else {
      EXPECT_EQ(by_pixel.values[static_cast<std::size_t>(p)], slots[static_cast<std::size_t>(slot)]) << p;
    }
  }
  // Integers beyond 16 bits (text frames hold 32-bit patterns) go exactly as f64, -32768 too.
  slots[9] = -32768;
  // A float has 24 significant bits and would round this to 2147483648, so only f64 keeps it
  // exact.
  slots[10] = 2147483647;
  const Decoded wide = decode(monitor::http::encode_samples({}, slots, monitor::http::Order::slot, true));
  EXPECT_EQ(wide.header.at("dtype"), "f64");
  EXPECT_EQ(wide.values[9], -32768);
  EXPECT_EQ(wide.values[10], 2147483647);
  EXPECT_TRUE(std::isnan(wide.values[7]));
  // Other values as f32.
  const Decoded floats = decode(monitor::http::encode_samples({}, std::vector<double>{0.5, std::nan("")},
                                                              monitor::http::Order::slot, false));
  EXPECT_EQ(floats.header.at("dtype"), "f32");
  EXPECT_EQ(floats.values[0], 0.5);
  EXPECT_TRUE(std::isnan(floats.values[1]));
}

TEST(Samples, ViewsOfASparseFramePlaceTheirSamplesInTheirSlots) {
  monitor::model::FileViews views(formats::Kind::sparse, analysis::SampleRule::raw);
  std::vector<std::int32_t> frame(formats::sparse::samples);
  for (std::size_t f = 0; f < 12; ++f) {
    for (std::size_t i = 0; i < frame.size(); ++i)
      frame[i] = static_cast<std::int32_t>(1000 + i % 7 + (f % 2));
    views.physics().add(frame);
  }
  // After the loop, frame still holds the samples of the last frame added, number 11, so it can be
  // passed as that frame.
  const Decoded raw = decode(
      monitor::http::samples_body(monitor::model::frame_values(views, monitor::model::View::frame, 11, frame),
                                  monitor::http::Order::slot));
  EXPECT_EQ(raw.header.at("frame"), 11);
  EXPECT_EQ(raw.values[0], frame[0]);
  EXPECT_EQ(raw.values[11], frame[3]);  // stored sample 3 is slot 11
  EXPECT_TRUE(std::isnan(raw.values[2]));
  const Decoded sub = decode(monitor::http::samples_body(
      monitor::model::frame_values(views, monitor::model::View::subtracted, 11, frame),
      monitor::http::Order::slot));
  EXPECT_EQ(sub.header.at("dtype"), "f32");
  // Sample 3 alternates between 1003 and 1004, so its pedestal is 1003.5 and frame 11 leaves 0.5.
  EXPECT_NEAR(sub.values[11], frame[3] - views.physics().pedestal(3), 1e-6);
  const Decoded noise = decode(monitor::http::samples_body(
      monitor::model::frame_values(views, monitor::model::View::noise, std::nullopt, {}),
      monitor::http::Order::slot));
  // Each sample lies 0.5 from its mean in all 12 frames, so the deviation is 0.5 when divided by
  // n; dividing by n - 1 would give about 0.522 and fail.
  EXPECT_NEAR(noise.values[10], 0.5, 1e-6);
  EXPECT_EQ(noise.header.at("added"), 12);
  const Decoded occupancy = decode(monitor::http::samples_body(
      monitor::model::frame_values(views, monitor::model::View::occupancy, std::nullopt, {}),
      monitor::http::Order::slot));
  EXPECT_EQ(occupancy.header.at("dtype"), "i16");
  // No k was passed, so this is the default; the next call passes 3 explicitly.
  EXPECT_EQ(occupancy.header.at("k"), 5);
  const Decoded at3 = decode(monitor::http::samples_body(
      monitor::model::frame_values(views, monitor::model::View::occupancy, std::nullopt, {}, 3),
      monitor::http::Order::slot));
  EXPECT_EQ(at3.header.at("k"), 3);
}

}  // namespace
