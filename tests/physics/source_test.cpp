// The emulated card's X-ray source: photons whose charge the sensor integrates through a burst,
// seen once in the difference of two frames, and the truth file of what was planted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/dump.hpp"
#include "emulator/settings.hpp"
#include "formats/geometry.hpp"
#include "stream/frame.hpp"
#include "support/decode.hpp"
#include "support/workdir.hpp"
#include "truth.hpp"

namespace {

namespace fs = std::filesystem;

emulator::Settings settings_of(const std::string& text) {
  emulator::Settings s;
  std::string error;
  EXPECT_TRUE(emulator::parse_settings(text, "emulator.conf", s, error)) << error;
  return s;
}

// The dump of acquisition 1 on channel 0 into dir/name, and the photons planted.
std::vector<emulator::Photon> dump_into(const support::Workdir& dir, const std::string& name,
                                        const emulator::Settings& s, const formats::Geometry& g) {
  std::vector<emulator::Photon> photons;
  const int fd = ::open(dir.at(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(fd, 0);
  std::string error;
  EXPECT_TRUE(emulator::write_dump(fd, s, 0, 1, error, &g, &photons)) << error;
  ::close(fd);
  return photons;
}

double sample(const stream::Frame& f, int pixel) {
  return f[static_cast<std::size_t>(stream::slot_of(pixel))];
}

// A quiet sensor: every pedestal 1000, no noise, no hot pixel; a source of one line.
const std::string quiet =
    "pedestal.0 = 1000\npedestal_spread = 0\nnoise.0 = 0\nhot.0 =\nsource_lines = 5898.75:1\n"
    "source_fano = 0\n";

}  // namespace

TEST(Source, SettingsAndTheirErrors) {
  const emulator::Settings d = emulator::defaults();
  EXPECT_EQ(d.source.rate, 0);  // off by default
  EXPECT_EQ(d.source.lines, (std::vector<emulator::SourceLine>{{5898.75, 0.88}, {6490.45, 0.12}}));
  EXPECT_EQ(d.source.gain, 0.125);
  EXPECT_EQ(d.source.pair_energy, 3.65);
  EXPECT_EQ(d.source.fano, 0.115);
  EXPECT_EQ(d.source.spread, 0.3);
  EXPECT_EQ(d.source.truth, "");
  EXPECT_EQ(settings_of(emulator::default_settings_text()), d);
  const emulator::Settings s =
      settings_of("source_rate = 2.5\nsource_lines = 8047.8:0.9 8905.3:0.1 1000:0\nsource_truth = a b.csv\n");
  EXPECT_EQ(s.source.rate, 2.5);
  EXPECT_EQ(s.source.lines.size(), 3u);
  EXPECT_EQ(s.source.truth, "a b.csv");
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"source_rate = -1\n", "emulator.conf:1: key 'source_rate': '-1' is out of range (0 to 1000)"},
      {"source_lines = 5898\n", "key 'source_lines': line '5898' is not ENERGY:INTENSITY"},
      {"source_lines = 0.5:1\n", "key 'source_lines': line '0.5:1': '0.5' is out of range (1 to 100000)"},
      {"source_lines = 5898:x\n", "key 'source_lines': line '5898:x': 'x' is not a number"},
      {"source_gain = 0\n", "key 'source_gain': '0' is out of range (0.0001 to 100)"},
      {"source_spread = 1.5\n", "key 'source_spread': '1.5' is out of range (0 to 1)"},
      {"source_fano = -0.1\n", "key 'source_fano': '-0.1' is out of range (0 to 1)"},
      {"source_pair_energy = 0\n", "key 'source_pair_energy': '0' is out of range (0.1 to 100)"},
      {"source_rate = 1\nsource_lines = 6000:0\n",
       "emulator.conf:2: key 'source_lines': a source (source_rate above 0) needs a line of some intensity"},
      {"source_lines =\nsource_rate = 1\n",
       "emulator.conf:1: key 'source_lines': a source (source_rate above 0) needs a line of some intensity"},
  };
  for (const auto& c : cases) {
    emulator::Settings t;
    std::string error;
    EXPECT_FALSE(emulator::parse_settings(c.text, "emulator.conf", t, error)) << c.text;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.text << " gave: " << error;
  }
  // Without a source, lines of no intensity are no error.
  EXPECT_TRUE(settings_of("source_lines =\n").source.lines.empty());
}

// Raw frames: a photon's pixels read gain x electrons below the pedestal from its frame to the
// end of the burst (the level rounded once, as an ADC does), the charge of later photons added;
// the next burst starts at the pedestal.
// So the difference of two frames of a burst shows each photon once, positive, and the cloud
// holds all its electrons.
TEST(Source, TheSensorIntegratesThroughABurst) {
  support::Workdir dir(support::Layout::bare);
  const formats::Geometry g;
  const emulator::Settings s = settings_of(quiet + "bursts = 6 6\nsource_rate = 20\nsource_gain = 0.2\n");
  const std::vector<emulator::Photon> photons = dump_into(dir, "kvz.dro", s, g);
  const support::Decoded d = support::decode_dump(dir.at("kvz.dro"));
  ASSERT_EQ(d.frames.size(), 12u);
  ASSERT_GT(photons.size(), 150u);
  // The electrons of each pixel, frame by frame, from the photons planted.
  std::map<int, std::vector<long long>> electrons;  // pixel -> per frame of the dump, cumulated in its burst
  for (const emulator::Photon& p : photons) {
    long long in_cloud = 0;
    for (int k = 0; k < p.cells; ++k) {
      in_cloud += p.cell_electrons[static_cast<std::size_t>(k)];
      auto& e = electrons[p.cell_pixel[static_cast<std::size_t>(k)]];
      e.resize(12, 0);
      for (int f = p.frame; f < (p.burst + 1) * 6; ++f)
        e[static_cast<std::size_t>(f)] += p.cell_electrons[static_cast<std::size_t>(k)];
    }
    EXPECT_EQ(in_cloud, p.electrons);
    EXPECT_EQ(p.electrons, 1616);  // no Fano spread: 5898.75 / 3.65, rounded
    EXPECT_EQ(p.burst, p.frame / 6);
    EXPECT_EQ(p.burst_frame, p.frame % 6);
    EXPECT_EQ(p.pixel, g.pixel(static_cast<int>(p.row), static_cast<int>(p.column)));
  }
  for (const auto& [pixel, e] : electrons)
    for (std::size_t f = 0; f < 12; ++f) {
      const double level =
          static_cast<double>(std::max(0L, std::lround(1000 - 0.2 * static_cast<double>(e[f]))));
      ASSERT_EQ(sample(d.frames[f], pixel), level) << "pixel " << pixel << " frame " << f;
    }
  // Every other pixel reads its pedestal in every frame.
  for (std::size_t f = 0; f < 12; ++f)
    for (int p = 0; p < stream::frame_size; p += 97)
      if (electrons.count(p) == 0) {
        ASSERT_EQ(sample(d.frames[f], p), 1000);
      }
  // The difference of two frames: each photon once, in the frame it came.
  for (const emulator::Photon& p : photons) {
    if (p.burst_frame == 0) continue;
    const auto f = static_cast<std::size_t>(p.frame);
    double cds = 0;
    for (int k = 0; k < p.cells; ++k) {
      const int px = p.cell_pixel[static_cast<std::size_t>(k)];
      cds += sample(d.frames[f - 1], px) - sample(d.frames[f], px);
    }
    EXPECT_GT(cds, 0);
  }
}

// A pixel whose charge would take it below 0 reads 0: the ADC's floor. Its differences then
// show less than the charge that came.
TEST(Source, ALevelBelowZeroReadsZero) {
  support::Workdir dir(support::Layout::bare);
  const formats::Geometry g;
  // Photons of 1616 electrons at 1 ADC count each, all into one pixel: the second one passes 0.
  const emulator::Settings s =
      settings_of(quiet + "bursts = 40\nsource_rate = 1000\nsource_gain = 0.5\nsource_spread = 0\n");
  const std::vector<emulator::Photon> photons = dump_into(dir, "kvz.dro", s, g);
  const support::Decoded d = support::decode_dump(dir.at("kvz.dro"));
  std::map<int, int> hits;
  int floored = 0;
  for (const emulator::Photon& p : photons) {
    ASSERT_EQ(p.cells, 1);
    if (++hits[p.pixel] == 2) {
      EXPECT_EQ(sample(d.frames[static_cast<std::size_t>(p.frame)], p.pixel), 0);
      ++floored;
    }
  }
  EXPECT_GT(floored, 10);
}

// The same settings and seed plant the same photons, another seed others; the source changes no
// other draw: the dump without its photons is the dump of a card without a source.
TEST(Source, TheSeedFixesThePhotons) {
  support::Workdir dir(support::Layout::bare);
  const formats::Geometry g;
  const std::string base = "bursts = 10\nsource_rate = 3\n";
  const auto a = dump_into(dir, "a.dro", settings_of(base), g);
  const auto b = dump_into(dir, "b.dro", settings_of(base), g);
  const auto c = dump_into(dir, "c.dro", settings_of(base + "seed = 2\n"), g);
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(support::read_file(dir.at("a.dro")), support::read_file(dir.at("b.dro")));
  const auto same = [](const std::vector<emulator::Photon>& x, const std::vector<emulator::Photon>& y) {
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (x[i].pixel != y[i].pixel || x[i].electrons != y[i].electrons ||
          x[i].cell_electrons != y[i].cell_electrons)
        return false;
    return true;
  };
  EXPECT_TRUE(same(a, b));
  EXPECT_FALSE(same(a, c));
  // Where no photon reached, the dump with the source holds the samples of the one without.
  dump_into(dir, "dark.dro", settings_of("bursts = 10\n"), g);
  const support::Decoded lit = support::decode_dump(dir.at("a.dro")),
                         dark = support::decode_dump(dir.at("dark.dro"));
  ASSERT_EQ(lit.frames.size(), dark.frames.size());
  std::set<int> reached;
  for (const auto& p : a)
    for (int k = 0; k < p.cells; ++k) reached.insert(p.cell_pixel[static_cast<std::size_t>(k)]);
  for (std::size_t f = 0; f < lit.frames.size(); ++f)
    for (int p = 0; p < stream::frame_size; ++p)
      if (reached.count(p) == 0) {
        ASSERT_EQ(sample(lit.frames[f], p), sample(dark.frames[f], p)) << p;
      }
}

// A source of no photons changes nothing, whatever its other keys say: the dump is the one
// without them, and rorc_receive writes no truth.
TEST(Source, NoRateNoChange) {
  support::Workdir plain("bursts = 3 4:1\n"), keyed("bursts = 3 4:1\n");
  keyed.settings(
      "bursts = 3 4:1\nsource_rate = 0\nsource_gain = 3\nsource_spread = 1\nsource_lines = 8047.8:1\n"
      "source_truth = truth.csv\n");
  keyed.write("geometry.conf", "rows = 7\n");  // never read without a source
  plain.acquire();
  keyed.acquire();
  EXPECT_EQ(plain.dump_text(), keyed.dump_text());
  EXPECT_FALSE(keyed.exists("truth.csv"));
}

// The charge cloud: a gaussian over the neighbours on the sensor of the geometry, all of the
// electrons in the pixels on the sensor, more of them in the pixels nearer the conversion point.
TEST(Source, TheCloudSpreadsOverTheGeometrysNeighbours) {
  support::Workdir dir(support::Layout::bare);
  formats::Geometry by_columns;
  std::string error;
  ASSERT_TRUE(formats::parse_geometry("order = columns\n", "g", ".", by_columns, error)) << error;
  const auto photons =
      dump_into(dir, "kvz.dro", settings_of(quiet + "bursts = 20\nsource_rate = 50\nsource_spread = 0.5\n"),
                by_columns);
  ASSERT_GT(photons.size(), 500u);
  for (const auto& p : photons) {
    const int r0 = by_columns.row(p.pixel), c0 = by_columns.column(p.pixel);
    ASSERT_EQ(r0, static_cast<int>(p.row));
    ASSERT_EQ(c0, static_cast<int>(p.column));
    int total = 0, own = 0;
    for (int k = 0; k < p.cells; ++k) {
      const int cell = p.cell_pixel[static_cast<std::size_t>(k)];
      ASSERT_LE(std::abs(by_columns.row(cell) - r0), 2);
      ASSERT_LE(std::abs(by_columns.column(cell) - c0), 2);
      total += p.cell_electrons[static_cast<std::size_t>(k)];
      if (cell == p.pixel) own = p.cell_electrons[static_cast<std::size_t>(k)];
    }
    EXPECT_EQ(total, p.electrons);
    EXPECT_GT(own, 0);
    // The own pixel holds the most when the point sits near its middle.
    const double dr = p.row - r0 - 0.5, dc = p.column - c0 - 0.5;
    if (std::abs(dr) < 0.2 && std::abs(dc) < 0.2) {
      for (int k = 0; k < p.cells; ++k) EXPECT_LE(p.cell_electrons[static_cast<std::size_t>(k)], own);
    }
  }
}

// rorc_receive appends the photons of every dump it draws to the truth file, the header first
// when the file is new; with keep_dump only the dump it draws. A truth it cannot write fails the
// call, the dump written.
TEST(Source, TheTruthFile) {
  support::Workdir card("bursts = 5\nsource_rate = 4\nsource_truth = truth.csv\nhot.0 =\n");
  card.acquire();
  card.acquire();
  const truth::Truth truth = truth::read_truth(card.at("truth.csv"));
  ASSERT_FALSE(truth.photons.empty());
  std::set<int> acquisitions;
  for (const auto& p : truth.photons) acquisitions.insert(p.acquisition);
  EXPECT_EQ(acquisitions, (std::set<int>{1, 2}));
  EXPECT_EQ(support::read_file(card.at("truth.csv")).rfind("acquisition,", 0), 0u);
  EXPECT_EQ(support::read_file(card.at("truth.csv")).find("acquisition,", 1), std::string::npos);
  for (const auto& p : truth.photons) {
    long long sum = 0;
    for (const auto& cell : p.cells) sum += cell.electrons;
    EXPECT_EQ(sum, p.electrons);
    EXPECT_EQ(p.row, p.pixel / 320);
    EXPECT_EQ(p.column, p.pixel % 320);
  }
  // The truth matches the dump: acquisition 2's photons in its differences.
  const support::Decoded d = support::decode_dump(card.dump());
  int seen = 0;
  for (const auto& p : truth.photons) {
    if (p.acquisition != 2 || p.burst_frame == 0) continue;
    double cds = 0;
    for (const auto& cell : p.cells)
      cds += sample(d.frames[static_cast<std::size_t>(p.frame - 1)], cell.pixel) -
             sample(d.frames[static_cast<std::size_t>(p.frame)], cell.pixel);
    EXPECT_NEAR(cds, 0.125 * static_cast<double>(p.electrons),
                6 * std::sqrt(2.0 * static_cast<double>(p.cells.size())) * 2.0);
    ++seen;
  }
  EXPECT_GT(seen, 5);

  // keep_dump: the photons of the one dump that is drawn, once.
  support::Workdir kept("bursts = 5\nsource_rate = 4\nsource_truth = truth.csv\nkeep_dump = 1\n");
  kept.acquire();
  const std::string once = kept.read("truth.csv");
  kept.acquire();
  EXPECT_EQ(kept.read("truth.csv"), once);

  // A truth file that cannot be written: status 1, the reason, and the dump still there.
  support::Workdir bad("bursts = 5\nsource_rate = 4\nsource_truth = sub/truth.csv\n");
  const support::Result r = bad.command({"./rorc_receive", "-k", "kvz.dro"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(
                "rorc_receive: sub/truth.csv: cannot append the source's photons: No such file or directory"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(support::decode_dump(bad.dump()).frames.size(), 5u);
  fs::create_directory(bad.at("sub"));
  ASSERT_EQ(::mkfifo(bad.at("sub/truth.csv").c_str(), 0644), 0);
  const support::Result fifo = bad.command({"./rorc_receive", "-k", "kvz.dro"});
  EXPECT_EQ(fifo.status, 1);
  EXPECT_NE(fifo.err.find("sub/truth.csv: cannot append the source's photons: "), std::string::npos)
      << fifo.err;
}

// The card's geometry comes from geometry.conf, read only when there is a source: a bad one
// fails a source's acquisition as a bad setting does, and is no matter without a source.
TEST(Source, TheCardTakesTheGeometryOfItsDirectory) {
  support::Workdir card("bursts = 5\nsource_rate = 4\nsource_truth = truth.csv\n");
  card.write("geometry.conf", "order = columns\n");
  card.acquire();
  const truth::Truth truth = truth::read_truth(card.at("truth.csv"));
  ASSERT_FALSE(truth.photons.empty());
  for (const auto& p : truth.photons) {
    EXPECT_EQ(p.row, p.pixel % 264);
    EXPECT_EQ(p.column, p.pixel / 264);
    for (const auto& cell : p.cells) {
      EXPECT_LE(std::abs(cell.pixel % 264 - p.row), 2);
      EXPECT_LE(std::abs(cell.pixel / 264 - p.column), 2);
    }
  }
  card.write("geometry.conf", "rows = 100\n");
  const support::Result r = card.command({"./rorc_receive", "-k", "kvz.dro"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "rorc_receive: geometry.conf: rows 100 (line 1) times columns 320 (the default) is 32000, not "
            "the 84480 "
            "pixels of a frame\n");
  EXPECT_EQ(card.read("kvz.dro"), "");
  card.settings("bursts = 5\n");
  card.acquire();
  EXPECT_EQ(support::decode_dump(card.dump()).frames.size(), 5u);
}
