// frame_clusters and frame_calibrate on source runs of the emulated card, held against the truth
// of what the card planted: clusters found and fakes at several thresholds, shared charge
// summed, the fitted gain against the planted one, the geometry, the kinds of file; and their
// refusals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "formats/frame.hpp"
#include "formats/geometry.hpp"
#include "support/workdir.hpp"
#include "truth.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A dump of five bursts of twenty frames: each acquisition gives 95 differences.
constexpr int bursts = 5, burst_length = 20;
const std::string source_card = "bursts = 20 20 20 20 20\nsource_truth = truth.csv\n";

// What the clusters found of the photons that the differences show.
struct Tally {
  long long visible = 0;  // photons that a difference frame of the file shows
  long long found = 0;    // of them, those whose cloud holds a cluster's seed
  long long fakes = 0;    // clusters whose seed is in no photon's cloud
  long long frames = 0;
  double efficiency() const {
    return visible > 0 ? static_cast<double>(found) / static_cast<double>(visible) : 0;
  }
  double fakes_per_frame() const {
    return frames > 0 ? static_cast<double>(fakes) / static_cast<double>(frames) : 0;
  }
};

// The photon and cluster frame of each photon by frame (CDS: its difference; raw with bursts
// of one frame: its frame).
Tally tally(const truth::Truth& t, const truth::Clusters& c, long long frames,
            const std::function<long long(const truth::Photon&)>& frame_of) {
  Tally out;
  out.frames = frames;
  std::map<long long, std::vector<const truth::Photon*>> by_frame;
  for (const truth::Photon& p : t.photons) {
    const long long f = frame_of(p);
    if (f >= 0 && f < frames) by_frame[f].push_back(&p), ++out.visible;
  }
  std::set<const truth::Photon*> found;
  for (std::size_t i = 0; i < c.count(); ++i) {
    bool matched = false;
    for (const truth::Photon* p : by_frame[static_cast<long long>(c.frame[i])])
      for (const truth::Cell& cell : p->cells)
        if (cell.pixel == static_cast<int>(c.pixel[i])) {
          found.insert(p);
          matched = true;
        }
    if (!matched) ++out.fakes;
  }
  out.found = static_cast<long long>(found.size());
  return out;
}

long long cds_frame(const truth::Photon& p) { return truth::cds_frame(p, bursts, burst_length); }

double attribute(const fs::path& file, const char* name) {
  const hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  const hid_t e = H5Gopen2(f, "entry", H5P_DEFAULT);
  double v = std::nan("");
  const hid_t a = H5Aopen(e, name, H5P_DEFAULT);
  if (a >= 0) H5Aread(a, H5T_NATIVE_DOUBLE, &v), H5Aclose(a);
  H5Gclose(e);
  H5Fclose(f);
  return v;
}

// A source run of count differences with grab_delta_strict_dense in a card laid out with
// settings; the file's name.
std::string cds_run(const support::Workdir& card, int count) {
  const support::Result r = card.run("grab_delta_strict_dense", {"run", std::to_string(count)});
  EXPECT_EQ(r.status, 0) << r.err;
  return "run_cds_d_" + std::to_string(count) + ".bin";
}

}  // namespace

// Clusters against the truth at thresholds from loose to tight: every photon found while its
// seed stands well above the threshold; the fakes as many as the noise's gaussian tail beyond
// the seed threshold gives (84480 pixels a frame), a few in a hundred frames at 5 sigma. The
// table is printed: the figure of efficiency and fakes.
TEST(FrameClusters, FoundAgainstTheTruth) {
  support::Workdir card(source_card + "source_rate = 5\n");
  const std::string file = cds_run(card, 380);
  const truth::Truth t = truth::read_truth(card.at("truth.csv"));
  const struct {
    double seed, neighbour;
    double efficiency;          // at least
    double fakes_lo, fakes_hi;  // per frame
  } cases[] = {
      {3.5, 2, 0.995, 0.2 * 84480 * 2.33e-4, 2 * 84480 * 2.33e-4},
      {4, 2, 0.995, 0.2 * 84480 * 3.17e-5, 2 * 84480 * 3.17e-5},
      {5, 2, 0.995, 0, 0.1},
      {6, 3, 0.995, 0, 0.05},
      {30, 3, 0.3, 0, 0.02},  // a seed above 85 ADC counts: split photons are missed
  };
  std::printf("seed sigma, neighbour sigma, photons shown, found, efficiency, fakes, fakes per frame\n");
  double last_efficiency = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    const support::Result r = card.run(
        "frame_clusters",
        {file, "--seed", std::to_string(c.seed), "--neighbour", std::to_string(c.neighbour), "--force"});
    ASSERT_EQ(r.status, 0) << r.err;
    const truth::Clusters clusters = truth::read_clusters(card.at(file + ".clusters.h5"));
    const Tally n = tally(t, clusters, 380, cds_frame);
    std::printf("%g, %g, %lld, %lld, %.4f, %lld, %.4f\n", c.seed, c.neighbour, n.visible, n.found,
                n.efficiency(), n.fakes, n.fakes_per_frame());
    EXPECT_GT(n.visible, 1500);
    EXPECT_GE(n.efficiency(), c.efficiency);
    EXPECT_GE(n.fakes_per_frame(), c.fakes_lo);
    EXPECT_LE(n.fakes_per_frame(), c.fakes_hi);
    EXPECT_LE(n.efficiency(), last_efficiency + 1e-9);
    last_efficiency = n.efficiency();
    if (c.seed == 30) {
      EXPECT_LT(n.efficiency(), 0.95);
    }
  }
}

// A photon whose charge is shared among its pixels is one cluster that holds it: the window
// holds its electrons times the gain within the noise of nine pixels; the cluster's charge no
// more than that, and no less than it less the pixels below the neighbour threshold.
TEST(FrameClusters, SharedChargeIsSummed) {
  support::Workdir card(source_card + "source_rate = 5\nsource_spread = 0.5\n");
  const std::string file = cds_run(card, 190);
  ASSERT_EQ(card.run("frame_clusters", {file}).status, 0);
  const truth::Truth t = truth::read_truth(card.at("truth.csv"));
  const truth::Clusters c = truth::read_clusters(card.at(file + ".clusters.h5"));
  const double gain = 0.125, cds_noise = 2.0 * std::sqrt(2.0);
  std::map<long long, std::vector<const truth::Photon*>> by_frame;
  for (const auto& p : t.photons)
    if (cds_frame(p) >= 0 && cds_frame(p) < 190) by_frame[cds_frame(p)].push_back(&p);
  int split = 0;
  double deficit = 0;
  for (std::size_t i = 0; i < c.count(); ++i) {
    const auto& here = by_frame[static_cast<long long>(c.frame[i])];
    const truth::Photon* mine = nullptr;
    bool alone = true;
    for (const truth::Photon* p : here)
      for (const auto& cell : p->cells)
        if (cell.pixel == static_cast<int>(c.pixel[i])) mine = p;
    if (mine == nullptr) continue;
    for (const truth::Photon* p : here)
      if (p != mine && std::abs(p->row - mine->row) <= 5 && std::abs(p->column - mine->column) <= 5)
        alone = false;
    long long largest = 0;
    for (const auto& cell : mine->cells) largest = std::max(largest, cell.electrons);
    // Photons near a hot pixel or the sensor's edge aside.
    if (!alone || mine->row < 2 || mine->column < 2 || mine->row > 261 || mine->column > 317 ||
        static_cast<double>(largest) > 0.8 * static_cast<double>(mine->electrons))
      continue;
    const double planted = gain * static_cast<double>(mine->electrons);
    ++split;
    EXPECT_GT(c.size[i], 1);
    EXPECT_NEAR(c.window[i], planted, 5 * 3 * cds_noise) << "photon at pixel " << mine->pixel;
    EXPECT_LT(c.charge[i], planted + 5 * std::sqrt(c.size[i]) * cds_noise);
    EXPECT_GT(c.charge[i], planted - 5 * std::sqrt(c.size[i]) * cds_noise - 16 * 2 * cds_noise);
    deficit += (planted - c.charge[i]) / planted;
  }
  EXPECT_GT(split, 300);
  // The charge the threshold leaves out is a few percent of a photon's.
  EXPECT_GT(deficit / split, 0);
  EXPECT_LT(deficit / split, 0.05);
}

// The gain fitted to the window's spectrum lies within its error (3 sigma) of the one the card
// planted, for a few gains and seeds; the noise of a frame in electrons is the card's noise over
// the gain. The table is printed: the figure of fitted against planted gain.
TEST(FrameCalibrate, FittedGainIsThePlantedOne) {
  std::printf("seed, planted gain, fitted gain, error, pull, noise electrons\n");
  const struct {
    int seed;
    double gain;
    bool beta_given;  // K-alpha and K-beta less than two sigma apart: K-beta's share given
  } cases[] = {{1, 0.125, false}, {7, 0.1, false}, {11, 0.25, false}, {9, 0.05, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE("gain " + std::to_string(c.gain));
    support::Workdir card(source_card + "source_rate = 8\nseed = " + std::to_string(c.seed) +
                          "\nsource_gain = " + std::to_string(c.gain) + "\n");
    const std::string file = cds_run(card, 380);
    ASSERT_EQ(card.run("frame_clusters", {file}).status, 0);
    std::vector<std::string> args = {file + ".clusters.h5"};
    if (c.beta_given) args.insert(args.end(), {"--beta-ratio", "0.136"});
    const support::Result r = card.run("frame_calibrate", args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const json j = json::parse(card.read(file + ".clusters.h5.calibration.json"));
    const double g = j["gain"]["adc_per_electron"], e = j["gain"]["adc_per_electron_error"];
    std::printf("%d, %g, %.6f, %.6f, %.2f, %.2f\n", c.seed, c.gain, g, e, (g - c.gain) / e,
                j["noise"]["run"]["frame_electrons"].get<double>());
    EXPECT_LT(e, 0.004 * c.gain);
    EXPECT_NEAR(g, c.gain, 3 * e);
    EXPECT_NEAR(j["gain"]["electrons_per_adc"].get<double>(), 1 / c.gain,
                3 * j["gain"]["electrons_per_adc_error"].get<double>());
    EXPECT_NEAR(j["noise"]["run"]["frame_electrons"].get<double>(), 2.0 / c.gain, 0.03 * 2.0 / c.gain);
    EXPECT_NEAR(j["noise"]["run"]["cds_electrons"].get<double>(), 2.0 * std::sqrt(2.0) / c.gain,
                0.03 * 2.0 * std::sqrt(2.0) / c.gain);
    EXPECT_EQ(j["gain_from"], "window");
    if (!c.beta_given) {
      EXPECT_TRUE(j["fits"]["charge"]["ok"].get<bool>());
    }
    EXPECT_NE(r.out.find("gain (from window): "), std::string::npos) << r.out;
  }
}

// The noise in electrons of each ADC channel from its noise map: a scan without the source,
// then a source run on channel 0.
TEST(FrameCalibrate, NoiseOfEachChannelFromItsMap) {
  support::Workdir card("bursts = 10\n");
  ASSERT_EQ(card.run("noise_scan", {"40"}).status, 0);
  ASSERT_EQ(card.run("noise_map").status, 0);
  card.settings(source_card + "source_rate = 8\n");
  card.reset_card();  // channel 0 again
  const std::string file = cds_run(card, 190);
  ASSERT_EQ(card.run("frame_clusters", {file, "--noise", "rms0.dro"}).status, 0);
  EXPECT_NEAR(attribute(card.at(file + ".clusters.h5"), "typical_noise_adc"), 2.0 * std::sqrt(2.0), 0.1);
  const support::Result r =
      card.run("frame_calibrate", {file + ".clusters.h5", "--noise", "rms0.dro", "rms1.dro", "rms2.dro"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const json j = json::parse(card.read(file + ".clusters.h5.calibration.json"));
  const double sigma[] = {2.0, 2.5, 3.0};
  ASSERT_EQ(j["noise"]["channels"].size(), 3u);
  for (int ch = 0; ch < 3; ++ch) {
    const json& c = j["noise"]["channels"][static_cast<std::size_t>(ch)];
    EXPECT_EQ(c["channel"], ch);
    EXPECT_NEAR(c["frame_adc"].get<double>(), sigma[ch], 0.05 * sigma[ch]);
    EXPECT_NEAR(c["frame_electrons"].get<double>(), sigma[ch] / 0.125, 0.06 * sigma[ch] / 0.125);
  }
  EXPECT_NE(r.out.find("ADC channel 1 (rms1.dro): "), std::string::npos) << r.out;
}

// The card and the tools share the working directory's geometry: with the pixels numbered down
// the columns, the clusters sit where the truth has the photons; read with the default rows
// instead, the same photons fall apart into pieces.
TEST(FrameClusters, TheGeometryOfTheRun) {
  support::Workdir card(source_card + "source_rate = 5\n");
  card.write("geometry.conf", "order = columns\n");
  const std::string file = cds_run(card, 95);
  const support::Result r = card.run("frame_clusters", {file});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("264 rows x 320 columns, pixel = column * 264 + row (from its geometry file)"),
            std::string::npos)
      << r.out;
  const truth::Truth t = truth::read_truth(card.at("truth.csv"));
  const truth::Clusters c = truth::read_clusters(card.at(file + ".clusters.h5"));
  const Tally n = tally(t, c, 95, cds_frame);
  EXPECT_GE(n.efficiency(), 0.995);
  EXPECT_LE(n.fakes_per_frame(), 0.1);
  for (std::size_t i = 0; i < c.count(); ++i) {
    EXPECT_EQ(c.row[i], static_cast<int>(c.pixel[i]) % 264);
    EXPECT_EQ(c.column[i], static_cast<int>(c.pixel[i]) / 264);
  }
  card.write("rows.conf", "order = rows\n");
  ASSERT_EQ(card.run("frame_clusters", {file, "--geometry", "rows.conf", "-o", "rows.h5"}).status, 0);
  const truth::Clusters apart = truth::read_clusters(card.at("rows.h5"));
  EXPECT_GT(apart.count(), c.count() * 12 / 10);
  // A bad geometry file is named with its line.
  card.write("bad.conf", "rows = 264\norder = sideways\n");
  const support::Result bad = card.run("frame_clusters", {file, "--geometry", "bad.conf", "-o", "bad.h5"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "frame_clusters: bad.conf:2: key 'order': 'sideways' is neither rows nor columns\n");
  EXPECT_FALSE(card.exists("bad.h5"));
}

// Every kind of frame file: text and dense frames of the same dumps give the same clusters;
// sparse files give clusters of the pixels they store; raw frames, one frame a burst, against
// the truth with pedestals from the run or from a dark run.
TEST(FrameClusters, EveryKindOfFile) {
  const std::string settings = source_card + "source_rate = 5\n";
  support::Workdir text(settings), dense(settings), sparse(settings);
  ASSERT_EQ(text.run("grab_delta_strict_text", {"run", "40"}).status, 0);
  ASSERT_EQ(dense.run("grab_delta_strict_dense", {"run", "40"}).status, 0);
  ASSERT_EQ(sparse.run("grab_delta_strict_sparse", {"run", "95"}).status, 0);
  ASSERT_EQ(text.run("frame_clusters", {"run_cds_40.txt", "-o", "c.h5"}).status, 0);
  ASSERT_EQ(dense.run("frame_clusters", {"run_cds_d_40.bin", "-o", "c.h5"}).status, 0);
  const truth::Clusters a = truth::read_clusters(text.at("c.h5")), b = truth::read_clusters(dense.at("c.h5"));
  ASSERT_GT(a.count(), 100u);
  EXPECT_EQ(a.pixel, b.pixel);
  EXPECT_EQ(a.frame, b.frame);
  EXPECT_EQ(a.charge, b.charge);

  ASSERT_EQ(sparse.run("frame_clusters", {"run_cds_95.bin", "-o", "c.h5"}).status, 0);
  const truth::Clusters s = truth::read_clusters(sparse.at("c.h5"));
  ASSERT_GT(s.count(), 20u);
  for (std::size_t i = 0; i < s.count(); ++i)
    EXPECT_LT(formats::slot_of(static_cast<int>(s.pixel[i])) % 10, 2);
  const Tally ns = tally(truth::read_truth(sparse.at("truth.csv")), s, 95, cds_frame);
  EXPECT_LE(ns.fakes_per_frame(), 0.1);
  EXPECT_EQ(attribute(sparse.at("c.h5"), "pixels_taking_part"), 16896);

  // A noise scan holds CDS frames by its kind; a burst file's frames are raw, counted across its
  // events.
  support::Workdir scan("bursts = 10 5:2\nsource_rate = 20\n");
  ASSERT_EQ(scan.run("noise_scan", {"20"}).status, 0);
  ASSERT_EQ(scan.run("burst_fixed_sparse", {"trig", "4"}).status, 0);
  ASSERT_EQ(scan.run("frame_clusters", {"hotpixel0.dro", "-o", "scan.h5"}).status, 0);
  EXPECT_GT(truth::read_clusters(scan.at("scan.h5")).count(), 200u);
  const support::Result burst =
      scan.run("frame_clusters", {"trig_raw_4.bin", "--kind", "burst-sparse", "-o", "burst.h5"});
  ASSERT_EQ(burst.status, 0) << burst.err;
  EXPECT_NE(burst.out.find("trig_raw_4.bin: 20 raw frames (burst-sparse)"), std::string::npos) << burst.out;

  // Raw frames, each its own burst: a photon shows in its frame alone.
  std::string ones = "bursts =";
  for (int i = 0; i < 40; ++i) ones += " 1";
  ones += "\nsource_truth = truth.csv\n";
  support::Workdir raw(ones + "source_rate = 5\n"), dark(ones);
  ASSERT_EQ(raw.run("grab_plain_strict_dense", {"run", "400"}).status, 0);
  ASSERT_EQ(dark.run("grab_plain_strict_dense", {"dark", "200"}).status, 0);
  fs::copy_file(dark.at("dark_raw_d_200.bin"), raw.at("dark_raw_d_200.bin"));
  const auto raw_frame = [](const truth::Photon& p) {
    return static_cast<long long>(p.acquisition - 1) * 40 + p.burst;
  };
  const truth::Truth rt = truth::read_truth(raw.at("truth.csv"));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"run_raw_d_400.bin", "-o", "own.h5"},
        std::vector<std::string>{"run_raw_d_400.bin", "--pedestal", "dark_raw_d_200.bin", "-o", "dark.h5"}}) {
    SCOPED_TRACE(args.back());
    const support::Result r = raw.run("frame_clusters", args);
    ASSERT_EQ(r.status, 0) << r.err;
    const Tally n = tally(rt, truth::read_clusters(raw.at(args.back())), 400, raw_frame);
    EXPECT_GT(n.visible, 1500);
    EXPECT_GE(n.efficiency(), 0.995);
    EXPECT_LE(n.fakes_per_frame(), 0.1);
  }
  EXPECT_NE(raw.run("frame_clusters", {"run_raw_d_400.bin", "--pedestal", "dark_raw_d_200.bin", "-o", "x.h5"})
                .out.find("pedestals: from the frames of dark_raw_d_200.bin"),
            std::string::npos);
  // Pedestals and noise from the first frames alone; the clusters from all of them.
  const support::Result first =
      raw.run("frame_clusters", {"run_raw_d_400.bin", "--noise-frames", "150", "-o", "first.h5"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("pedestals: from the first 150 frames of run_raw_d_400.bin"), std::string::npos)
      << first.out;
  EXPECT_EQ(attribute(raw.at("first.h5"), "noise_frames"), 150);
  EXPECT_EQ(attribute(raw.at("first.h5"), "frames"), 400);
  EXPECT_GE(tally(rt, truth::read_clusters(raw.at("first.h5")), 400, raw_frame).efficiency(), 0.995);
  EXPECT_EQ(attribute(raw.at("own.h5"), "noise_frames"), 400);
}

// Masked pixels give no cluster and take no part; a damaged file gives the clusters of its whole
// frames, told.
TEST(FrameClusters, MaskAndDamage) {
  support::Workdir card(source_card + "source_rate = 20\n");
  const std::string file = cds_run(card, 95);
  std::string mask;
  for (int p = 0; p < 16000; ++p) {
    char line[16];
    std::snprintf(line, sizeof line, "0x%08x\n", static_cast<unsigned>(p) << 8 | 4);
    mask += line;
  }
  card.write("hot.dro", mask);
  ASSERT_EQ(card.run("frame_clusters", {file, "--mask", "hot.dro"}).status, 0);
  const truth::Clusters c = truth::read_clusters(card.at(file + ".clusters.h5"));
  ASSERT_GT(c.count(), 500u);
  for (std::size_t i = 0; i < c.count(); ++i) ASSERT_GE(c.pixel[i], 16000);
  EXPECT_EQ(attribute(card.at(file + ".clusters.h5"), "masked_pixels"), 16000);
  EXPECT_EQ(attribute(card.at(file + ".clusters.h5"), "pixels_taking_part"), 84480 - 16000);

  fs::resize_file(card.at(file), 50 * formats::frame_samples * 2 + 1000);
  const support::Result r = card.run("frame_clusters", {file, "-o", "cut.h5"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("frame_clusters: " + file + ": broken at frame 50, byte 8448000: "), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("its 50 whole frames before that are taken"), std::string::npos) << r.err;
  EXPECT_EQ(attribute(card.at("cut.h5"), "frames"), 50);
  const truth::Clusters cut = truth::read_clusters(card.at("cut.h5"));
  for (std::size_t i = 0; i < cut.count(); ++i) ASSERT_LT(cut.frame[i], 50);
}

// What the tools refuse: usage errors (status 2, nothing written) and inputs they cannot take
// (status 1, named, no output).
TEST(FrameClusters, Refusals) {
  support::Workdir dir(support::Layout::bare);
  dir.write("x_cds_d_1.bin", std::string(formats::frame_samples * 2, '\0'));
  dir.write("x_raw_d_1.bin", std::string(formats::frame_samples * 2, '\0'));
  dir.write("odd.bin", std::string(formats::frame_samples * 2, '\0'));
  dir.write("notes.txt", "not HDF5\n");
  const struct {
    std::vector<std::string> args;
    int status;
    const char* message;
  } cases[] = {
      {{}, 2, "frame_clusters: no FILE given"},
      {{"odd.bin"}, 2, "odd.bin: the name tells no kind of frame file; give it with --kind"},
      {{"odd.bin", "--kind", "dense"},
       2,
       "odd.bin: the name does not tell cds or raw; give it with --signal"},
      {{"odd.bin", "--kind", "map"}, 2, "not a kind of frame file: map"},
      {{"x_cds_d_1.bin", "--signal", "difference"}, 2, "--signal is cds or raw, not difference"},
      {{"x_cds_d_1.bin", "--seed", "3", "--neighbour", "4"}, 2, "--neighbour 4 is above --seed 3"},
      {{"x_cds_d_1.bin", "--seed", "-1"}, 2, "--seed needs a number of at least 0, not -1"},
      {{"x_cds_d_1.bin", "--pedestal", "x_raw_d_1.bin"}, 2, "--pedestal goes with raw frames"},
      {{"x_cds_d_1.bin", "-o", "x_cds_d_1.bin"}, 2, "x_cds_d_1.bin is the input FILE: it is not replaced"},
      {{"x_cds_d_1.bin", "--max", "100000", "--bin", "0.001"}, 2, "more than 10000000 bins"},
      {{"none_cds_d_1.bin"}, 1, "frame_clusters: none_cds_d_1.bin: No such file or directory"},
      {{"x_cds_d_1.bin", "--noise", "rms0.dro"}, 1, "frame_clusters: rms0.dro: No such file or directory"},
      {{"x_cds_d_1.bin", "--mask", "notes.txt"}, 1, "frame_clusters: notes.txt: broken at line 1"},
      {{"x_cds_d_1.bin", "--geometry", "none.conf"}, 1, "none.conf: cannot read: No such file or directory"},
      {{"x_raw_d_1.bin", "--pedestal", "odd.bin"}, 1, "odd.bin: the name tells no kind of frame file"},
  };
  for (const auto& c : cases) {
    const support::Result r = dir.run("frame_clusters", c.args);
    EXPECT_EQ(r.status, c.status) << c.message << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << c.message;
    for (const char* made : {"x_cds_d_1.bin.clusters.h5", "x_raw_d_1.bin.clusters.h5", "odd.bin.clusters.h5"})
      EXPECT_FALSE(dir.exists(made)) << c.message;
  }
  // An existing OUT stays without --force.
  dir.write("x_cds_d_1.bin.clusters.h5", "mine");
  const support::Result r = dir.run("frame_clusters", {"x_cds_d_1.bin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(dir.read("x_cds_d_1.bin.clusters.h5"), "mine");
  ASSERT_EQ(dir.run("frame_clusters", {"x_cds_d_1.bin", "--force"}).status, 0);

  // frame_calibrate: no input, an input that is not of frame_clusters, a run without a peak.
  const struct {
    std::vector<std::string> args;
    int status;
    const char* message;
  } calibrations[] = {
      {{}, 2, "frame_calibrate: no CLUSTERS.h5 given"},
      {{"x.h5", "--spectrum", "total"}, 2, "--spectrum is window, charge or seed, not total"},
      {{"x.h5", "--lines", "6490:5898"}, 2, "--lines is ALPHA:BETA in eV"},
      {{"none.h5"}, 1, "frame_calibrate: none.h5: No such file or directory"},
      {{"notes.txt"}, 1, "frame_calibrate: notes.txt: not an HDF5 file that can be read"},
      {{"x_cds_d_1.bin.clusters.h5", "--noise", "rms0.dro"}, 1, "rms0.dro: No such file or directory"},
  };
  for (const auto& c : calibrations) {
    const support::Result cr = dir.run("frame_calibrate", c.args);
    EXPECT_EQ(cr.status, c.status) << c.message << ": " << cr.err;
    EXPECT_NE(cr.err.find(c.message), std::string::npos) << cr.err;
  }
  // No photons, no peak: status 1, and the JSON says why.
  const support::Result none = dir.run("frame_calibrate", {"x_cds_d_1.bin.clusters.h5"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("no gain: the fit of the window spectrum: "), std::string::npos) << none.err;
  const json j = json::parse(dir.read("x_cds_d_1.bin.clusters.h5.calibration.json"));
  EXPECT_TRUE(j["gain"].is_null());
  EXPECT_FALSE(j["fits"]["window"]["ok"].get<bool>());
  const support::Result again = dir.run("frame_calibrate", {"x_cds_d_1.bin.clusters.h5"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("x_cds_d_1.bin.clusters.h5.calibration.json exists; give --force to replace it"),
            std::string::npos)
      << again.err;
}

// A stop signal ends frame_clusters between frames: status 128 + N, the reason, no OUT and no
// temporary left.
TEST(FrameClusters, AStopLeavesNoOutput) {
  support::Workdir card(source_card + "source_rate = 5\n");
  ASSERT_EQ(card.run("grab_delta_strict_text", {"run", "100"}).status, 0);
  support::Child child = card.start("frame_clusters", {"run_cds_100.txt", "--noise-frames", "0"});
  const auto temporary = [&] {
    for (const auto& e : fs::directory_iterator(card.path()))
      if (e.path().filename().string().starts_with(".run_cds_100.txt.clusters.h5.")) return true;
    return false;
  };
  ASSERT_TRUE(child.until(temporary, 60)) << "no temporary beside OUT";
  const int status = child.stop(SIGTERM, 60);
  EXPECT_EQ(status, 128 + SIGTERM);
  const support::Result r = child.finish();
  EXPECT_EQ(r.err, "frame_clusters: stopped by SIGTERM; run_cds_100.txt.clusters.h5 not written\n");
  EXPECT_FALSE(card.exists("run_cds_100.txt.clusters.h5"));
  EXPECT_FALSE(temporary());
}

// OUT appears under its name only once complete: with frame_clusters held in its last write to
// standard output (a pipe nobody reads), after OUT was put in place and before the program
// ends, OUT reads whole and as it reads after the end. (A crash in that moment leaves OUT as it
// is then.)
TEST(FrameClusters, OutIsCompleteOnceInPlace) {
  support::Workdir card(source_card + "source_rate = 5\n");
  ASSERT_EQ(card.run("grab_delta_strict_dense", {"run", "40"}).status, 0);
  int full[2];
  ASSERT_EQ(::pipe2(full, O_NONBLOCK | O_CLOEXEC), 0);
  const std::string filler(4096, 'x');
  while (::write(full[1], filler.data(), filler.size()) > 0) {
  }
  const int writer = full[1];
  support::Launch launch;
  launch.setup = [writer] {
    ::dup2(writer, 1);
    ::fcntl(1, F_SETFL, 0);  // blocking, as a program's stdout is
  };
  support::Child child = card.start("frame_clusters", {"run_cds_d_40.bin", "-o", "c.h5"}, launch);
  ::close(full[1]);
  // Held in write(2) on its standard output, OUT in place.
  const auto held = [&] {
    std::ifstream in("/proc/" + std::to_string(child.pid()) + "/syscall");
    long number = -1;
    std::string fd;
    return card.exists("c.h5") && (in >> number >> fd) && number == SYS_write && fd == "0x1";
  };
  ASSERT_TRUE(child.until(held)) << "frame_clusters was not held writing its standard output";
  const double clusters_meanwhile = attribute(card.at("c.h5"), "clusters");
  const auto size_meanwhile = fs::file_size(card.at("c.h5"));
  std::string drained(1 << 16, 0);
  ::fcntl(full[0], F_SETFL, 0);
  while (::read(full[0], drained.data(), drained.size()) > 0) {
  }
  ::close(full[0]);
  const support::Result r = child.finish();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(std::isnan(clusters_meanwhile)) << "c.h5 did not read while in place";
  EXPECT_EQ(clusters_meanwhile, attribute(card.at("c.h5"), "clusters"));
  EXPECT_EQ(size_meanwhile, fs::file_size(card.at("c.h5")));
}
