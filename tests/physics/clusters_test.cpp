// The cluster finder on frames made by hand: seeds and neighbours on the sensor, charge, window,
// centre; what takes no part (tags, masked and unstored pixels); no allocation per frame.
#include "analysis/clusters.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <vector>

#include "analysis/levels.hpp"
#include "formats/frame.hpp"
#include "formats/geometry.hpp"
#include "formats/layout.hpp"

// Every allocation of this test program is counted (allocations.cpp).
extern std::atomic<long> allocations;

namespace {

using analysis::Cluster;
using analysis::ClusterFinder;
using analysis::Signal;
using formats::Kind;

// A frame of a kind's stored samples from values by pixel (the rest at base).
std::vector<std::int32_t> frame_of(Kind kind, const std::map<int, int>& values, int base = 0) {
  const bool sparse = kind == Kind::sparse || kind == Kind::burst_sparse;
  std::vector<std::int32_t> samples(static_cast<std::size_t>(formats::samples_per_frame(kind)));
  for (std::size_t k = 0; k < samples.size(); ++k) {
    const int pixel = formats::pixel_of_slot(formats::slot_of_sample(sparse, static_cast<int>(k)));
    const auto it = values.find(pixel);
    samples[k] = it != values.end() ? it->second : base;
  }
  return samples;
}

// A finder with every pixel's noise 1 (seed above 5, neighbour above 2) and offset offset.
struct Finder {
  explicit Finder(const formats::Geometry& g, Kind kind = Kind::dense, Signal signal = Signal::cds,
                  float offset = 0)
      : finder(g, kind, signal) {
    finder.set_noise(std::vector<float>(formats::frame_samples, 1.0f));
    finder.set_offset(std::vector<float>(formats::frame_samples, offset));
    finder.set_thresholds(5, 2);
  }
  std::vector<Cluster> find(const std::vector<std::int32_t>& samples) {
    const auto found = finder.find(samples, 7);
    return {found.begin(), found.end()};
  }
  ClusterFinder finder;
};

int at(int row, int column) { return row * 320 + column; }

}  // namespace

TEST(ClusterFinder, ACluster) {
  const formats::Geometry g;
  Finder f(g);
  // A 2 x 2 block, a pixel below the neighbour threshold beside it, one beyond the window.
  const auto c = f.find(frame_of(Kind::dense, {{at(10, 20), 50},
                                               {at(10, 21), 30},
                                               {at(11, 20), 20},
                                               {at(11, 21), 10},
                                               {at(9, 19), 1},
                                               {at(10, 23), 1}}));
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].frame, 7);
  EXPECT_EQ(c[0].pixel, at(10, 20));
  EXPECT_EQ(c[0].row, 10);
  EXPECT_EQ(c[0].column, 20);
  EXPECT_EQ(c[0].seed, 50);
  EXPECT_EQ(c[0].charge, 110);
  EXPECT_EQ(c[0].size, 4);
  EXPECT_EQ(c[0].window, 111);  // the 3 x 3 about the seed holds the pixel below threshold too
  EXPECT_FLOAT_EQ(c[0].row_centre, (10 * 80 + 11 * 30) / 110.0f);
  EXPECT_FLOAT_EQ(c[0].column_centre, (20 * 70 + 21 * 40) / 110.0f);
}

// Which pixels make one cluster and which two: the 8-neighbourhood on the sensor, never the
// slot order; two seeds connected through a neighbour are one cluster, its seed the higher.
TEST(ClusterFinder, ConnectedOnTheSensor) {
  const formats::Geometry g;
  const struct {
    const char* what;
    std::map<int, int> values;
    std::vector<int> seeds;  // the seed pixels of the clusters, in any order
    std::vector<int> sizes;
  } cases[] = {
      {"diagonal", {{at(5, 5), 50}, {at(6, 6), 30}}, {at(5, 5)}, {2}},
      {"a gap", {{at(5, 5), 50}, {at(5, 7), 40}}, {at(5, 5), at(5, 7)}, {1, 1}},
      {"two seeds through a neighbour", {{at(5, 5), 40}, {at(5, 6), 3}, {at(5, 7), 60}}, {at(5, 7)}, {3}},
      {"the end of a row and the start of the next", {{319, 50}, {320, 50}}, {319, 320}, {1, 1}},
      {"a chain along the row end", {{319, 50}, {639, 3}, {640, 50}}, {319, 640}, {2, 1}},
      {"at the seed threshold, no seed", {{at(5, 5), 5}}, {}, {}},
      {"just above", {{at(5, 5), 6}, {at(5, 6), 2}}, {at(5, 5)}, {1}},
      {"the first corner", {{0, 50}, {1, 10}, {320, 10}, {321, 10}}, {0}, {4}},
      {"the last corner", {{84479, 50}, {84478, 10}, {84159, 10}}, {84479}, {3}},
      {"negative values are no charge", {{at(5, 5), -50}}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Finder f(g);
    const auto found = f.find(frame_of(Kind::dense, c.values));
    std::multiset<int> seeds, sizes;
    for (const Cluster& cl : found) seeds.insert(cl.pixel), sizes.insert(cl.size);
    EXPECT_EQ(seeds, std::multiset<int>(c.seeds.begin(), c.seeds.end()));
    EXPECT_EQ(sizes, std::multiset<int>(c.sizes.begin(), c.sizes.end()));
  }
}

// With pixel numbers down the columns, pixels 0 and 1 are neighbours, 0 and 264 too, and 263 and
// 264 not (the end of a column and the top of the next).
TEST(ClusterFinder, TheGeometryTellsTheNeighbours) {
  formats::Geometry by_columns;
  std::string error;
  ASSERT_TRUE(formats::parse_geometry("order = columns\n", "g", ".", by_columns, error)) << error;
  Finder f(by_columns);
  auto c = f.find(frame_of(Kind::dense, {{0, 50}, {1, 10}, {264, 10}}));
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].size, 3);
  EXPECT_EQ(c[0].row, 0);
  EXPECT_EQ(c[0].column, 0);
  c = f.find(frame_of(Kind::dense, {{263, 50}, {264, 50}}));
  EXPECT_EQ(c.size(), 2u);
  c = f.find(frame_of(Kind::dense, {{300, 50}}));
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].row, 300 % 264);
  EXPECT_EQ(c[0].column, 300 / 264);
}

// Values outside the 12-bit range carry a tag and no charge; masked pixels and those a sparse
// file does not store take no part, as seed, neighbour or in the window.
TEST(ClusterFinder, WhatTakesNoPart) {
  const formats::Geometry g;
  {
    Finder f(g);
    EXPECT_TRUE(
        f.find(frame_of(Kind::dense, {{at(5, 5), 4096 + 60}})).empty());  // clamped CDS with the trigger tag
    const auto c = f.find(frame_of(Kind::dense, {{at(5, 5), 60}, {at(5, 6), 4096 + 30}, {at(5, 4), -4096}}));
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].size, 1);
    EXPECT_EQ(c[0].window, 60);
  }
  {
    Finder f(g);
    std::vector<std::uint8_t> mask(formats::frame_samples, 0);
    mask[static_cast<std::size_t>(at(5, 5))] = 1;
    mask[static_cast<std::size_t>(at(8, 9))] = 1;
    f.finder.set_mask(mask);
    EXPECT_TRUE(f.find(frame_of(Kind::dense, {{at(5, 5), 60}})).empty());
    const auto c = f.find(frame_of(Kind::dense, {{at(8, 8), 60}, {at(8, 9), 30}, {at(8, 10), 3}}));
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].size, 1);
    EXPECT_EQ(c[0].window, 60);
    // A pixel of unknown noise takes no part either.
    std::vector<float> noise(formats::frame_samples, 1.0f);
    noise[static_cast<std::size_t>(at(8, 8))] = std::nanf("");
    f.finder.set_noise(noise);
    EXPECT_TRUE(f.find(frame_of(Kind::dense, {{at(8, 8), 60}})).empty());
  }
  {
    // Sparse files store the pixels whose slot is 0 or 1 modulo 10: pixels 4 and 5, 14 and 15, ...
    Finder f(g, Kind::sparse);
    EXPECT_TRUE(f.finder.stored(4) && f.finder.stored(5) && !f.finder.stored(6) && !f.finder.stored(3));
    const auto c = f.find(frame_of(Kind::sparse, {{4, 50}, {5, 20}, {6, 20}, {324, 20}, {325, 20}}));
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].size, 4);
    EXPECT_EQ(c[0].charge, 110);
    EXPECT_EQ(c[0].window, 110);
  }
}

// Raw frames: the charge lowers the value; the signal is the pedestal less the value. A raw value
// beyond 0 to 4095 carries a tag.
TEST(ClusterFinder, RawFramesBelowTheirPedestal) {
  const formats::Geometry g;
  Finder f(g, Kind::dense, Signal::raw, 1000);
  const auto c = f.find(frame_of(Kind::dense, {{at(3, 3), 950}, {at(3, 4), 990}, {at(3, 5), 1010}}, 1000));
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].seed, 50);
  EXPECT_EQ(c[0].charge, 60);
  EXPECT_EQ(c[0].size, 2);
  EXPECT_EQ(c[0].window, 60);
  EXPECT_TRUE(f.find(frame_of(Kind::dense, {{at(3, 3), -4000}}, 1000)).empty());
  EXPECT_TRUE(f.find(frame_of(Kind::dense, {{at(3, 3), 1100}}, 1000)).empty());
}

// Once made, the finder takes the clusters of any frame, as many as there are, without an
// allocation; a frame of the wrong size gives none.
TEST(ClusterFinder, NothingIsAllocatedPerFrame) {
  const formats::Geometry g;
  Finder f(g);
  std::map<int, int> many;  // every other pixel of every other row: 21120 clusters of one pixel
  for (int r = 0; r < 264; r += 2)
    for (int c = 0; c < 320; c += 2) many[at(r, c)] = 50;
  const auto crowded = frame_of(Kind::dense, many);
  const auto full = frame_of(Kind::dense, {}, 50);  // one cluster of every pixel
  const auto quiet = frame_of(Kind::dense, {});
  const std::vector<std::int32_t> wrong(100, 50);
  f.finder.find(quiet, 0);  // lays out the thresholds
  const long before = allocations.load();
  std::size_t clusters = 0;
  for (int i = 0; i < 3; ++i) {
    clusters += f.finder.find(crowded, i).size();
    clusters += f.finder.find(full, i).size();
    clusters += f.finder.find(quiet, i).size();
    clusters += f.finder.find(wrong, i).size();
  }
  EXPECT_EQ(allocations.load() - before, 0);
  EXPECT_EQ(clusters, 3u * (320 / 2 * 264 / 2 + 1));
}

// The levels and noise of a run's own frames, unmoved by photons' charge.
TEST(PixelLevels, PhotonsMoveNeitherLevelNorNoise) {
  analysis::PixelLevels levels(Kind::dense, Signal::raw);
  std::vector<std::vector<std::int32_t>> frames;
  // Pixel 100 alternates 999 and 1001 (noise 1), and in one frame of 30 a photon takes it 300
  // lower; pixel 200 stays at 500 (noise 0).
  for (int f = 0; f < 100; ++f)
    frames.push_back(
        frame_of(Kind::dense, {{100, (f % 30 == 3 ? 700 : 1000) + (f % 2 == 0 ? -1 : 1)}, {200, 500}}, 2000));
  for (int pass = 0; pass < analysis::PixelLevels::passes; ++pass) {
    levels.begin(pass);
    for (const auto& fr : frames) levels.add(fr);
    levels.end();
  }
  EXPECT_NEAR(levels.level()[100], 1000, 0.05);
  EXPECT_NEAR(levels.noise()[100], 1.0, 0.02);
  EXPECT_EQ(levels.level()[200], 500);
  EXPECT_EQ(levels.noise()[200], 0);
  EXPECT_EQ(levels.frames(), 100);
  // Tagged values are left out; a sparse file's unstored pixels have no noise.
  analysis::PixelLevels sparse(Kind::sparse, Signal::cds);
  sparse.begin(0);
  sparse.add(frame_of(Kind::sparse, {{4, 5000}}));
  sparse.add(frame_of(Kind::sparse, {{4, 5000}}));
  sparse.end();
  EXPECT_TRUE(std::isnan(sparse.noise()[4]));
  EXPECT_EQ(sparse.noise()[5], 0);
  EXPECT_TRUE(std::isnan(sparse.noise()[6]));
  std::vector<float> noise = {0.5f, 2.0f, std::nanf(""), 1.0f, -1.0f};
  analysis::floor_noise(noise, 1.0);
  EXPECT_EQ(noise[0], 1.0f);
  EXPECT_EQ(noise[1], 2.0f);
  EXPECT_TRUE(std::isnan(noise[2]));
  EXPECT_EQ(noise[4], -1.0f);
  EXPECT_EQ(analysis::median_of(std::vector<float>{3, std::nanf(""), 1, 2, 0}), 2);
}
