// The three frame file encodings, byte for byte.
#include "stream/encode.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/frames.hpp"
#include "support/workdir.hpp"

namespace {

using stream::Frame;

// The fixture gives each test a fresh folder and an open out_. Member order matters: path_ is
// built from dir_, so dir_ must stay declared first.
class EncodeTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(out_.open(path_.string())); }
  // Closes out_ before reading the file back, so it belongs after the last push of a test.
  std::string written() {
    EXPECT_TRUE(out_.close());
    return support::read_file(path_);
  }
  const support::Workdir dir_{support::Layout::bare};
  const std::filesystem::path path_ = dir_.at("frames");
  stream::Output out_;
  // One frame of 84480 slots shared by the tests of this fixture. Its contents outlive a test, so
  // a test that compares values fills it first.
  static inline Frame frame{};
};

// Samples at the edges of every range the toolkit writes, spread over the slots.
const std::vector<std::pair<int, std::string>> samples = {
    {0, "00000000"},  {4095, "00000fff"},  {16383, "00003fff"},  {-1, "ffffffff"},
    {-2, "fffffffe"}, {-8192, "ffffe000"}, {-16383, "ffffc001"}, {8191, "00001fff"},
};

void fill_samples(Frame& frame) {
  frame.fill(0);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    frame[i] = samples[i].first;
    frame[stream::frame_size - 1 - i] = samples[i].first;
    // Puts samples among the slots that the sparse form keeps. For i = 0 this writes 0 to slot 1,
    // which the next round replaces with 4095, so slots 0 to 7 still hold the samples in order.
    frame[10 * i + 1] = samples[i].first;
  }
}

TEST_F(EncodeTest, TextIsMarkerAndOneLinePerSlot) {
  fill_samples(frame);
  ASSERT_EQ(stream::push(frame, out_), 1);
  ASSERT_EQ(stream::push(frame, out_), 1);
  const std::string text = written();
  ASSERT_EQ(text.size(), 2 * stream::text_frame_bytes);
  const std::string expected = support::text_frame(frame);
  EXPECT_EQ(text.substr(0, stream::text_frame_bytes), expected);
  EXPECT_EQ(text.substr(stream::text_frame_bytes), expected);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The first line, "marker" and its line end, takes 7 bytes; each slot then takes 11: "0x",
    // eight digits and a line end. Slot 2 therefore starts at byte 29.
    EXPECT_EQ(text.substr(7 + 11 * i, 11), "0x" + samples[i].second + "\n");
  }
}

TEST_F(EncodeTest, DenseIsEverySlotLowByteFirst) {
  fill_samples(frame);
  ASSERT_EQ(stream::dense::pushs(frame, out_), 1);
  ASSERT_EQ(stream::dense::pushs(frame, out_), 1);
  const std::string bytes = written();
  ASSERT_EQ(bytes.size(), 2 * formats::dense::frame_bytes);
  const std::vector<std::int16_t> read = support::samples_of(bytes);
  for (std::size_t s = 0; s < frame.size(); ++s) {
    ASSERT_EQ(read[s], frame[s]) << s;
    ASSERT_EQ(read[frame.size() + s], frame[s]) << s;
  }
  // -8192 is 00 e0 in file order, 4095 is ff 0f.
  EXPECT_EQ(bytes.substr(2 * 5, 2), std::string("\x00\xe0", 2));
  EXPECT_EQ(bytes.substr(2 * 1, 2), std::string("\xff\x0f", 2));
}

TEST_F(EncodeTest, SparseKeepsSlots0And1OfEveryTen) {
  // Runs from -8192 to 8191, within 16 bits, and gives neighbouring slots different values, so a
  // sample taken from the wrong neighbour shows.
  for (std::size_t s = 0; s < frame.size(); ++s) frame[s] = static_cast<int>(s % 16384) - 8192;
  ASSERT_EQ(stream::sparse::pushs(frame, out_), 1);
  ASSERT_EQ(stream::sparse::pushs(frame, out_), 1);
  const std::string bytes = written();
  ASSERT_EQ(bytes.size(), 2 * formats::sparse::frame_bytes);
  const std::vector<std::int16_t> read = support::samples_of(bytes);
  constexpr std::size_t samples_per_frame = formats::sparse::samples;
  for (std::size_t k = 0; k < samples_per_frame; ++k) {
    // Pairs of samples map to tens of slots: k = 0, 1, 2, 3 come from slots 0, 1, 10, 11, and the
    // last, k = 16895, from 10 * 8447 + 1 = 84471.
    const std::size_t slot = 10 * (k / 2) + k % 2;
    ASSERT_EQ(read[k], frame[slot]) << k;
    ASSERT_EQ(read[samples_per_frame + k], frame[slot]) << k;
  }
  EXPECT_EQ(read[samples_per_frame - 1], frame[84471]);
}

TEST_F(EncodeTest, FailedWriteIsReported) {
  stream::Output full;
  ASSERT_TRUE(full.open("/dev/full"));
  EXPECT_EQ(stream::push(frame, full), 0);
  // Checked straight after the text push, before another write can change errno. /dev/full refuses
  // every write with ENOSPC.
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(stream::dense::pushs(frame, full), 0);
  EXPECT_EQ(stream::sparse::pushs(frame, full), 0);
}

}  // namespace
