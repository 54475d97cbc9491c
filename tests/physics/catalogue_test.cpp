// The calibration kept in the run catalogue: a source run through daq_run, its clusters and
// their fit kept beside the run, told by daq_run, and taken by frame_export and daq_monitor for
// values in electrons without a calibration file; and where it cannot be kept.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "monitor/monitor_fixture.hpp"
#include "support/workdir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string source_card = "bursts = 20 20 20 20 20\nsource_rate = 8\n";
const std::string file = "fe55_cds_d_190.bin";

// A source run through daq_run and its clusters, in card.
void source_run(const support::Workdir& card, bool recorded = true) {
  const support::Result r = recorded ? card.run("daq_run", {"grab_delta_strict_dense", "fe55", "190"})
                                     : card.run("grab_delta_strict_dense", {"fe55", "190"});
  ASSERT_EQ(r.status, 0) << r.err;
  const support::Result c = card.run("frame_clusters", {file});
  ASSERT_EQ(c.status, 0) << c.err;
}

// The values of the dataset path of the file at name, as type (of size bytes each).
template <class T>
std::vector<T> read_all(const fs::path& name, const char* path, hid_t type, std::vector<hsize_t>& dims) {
  const hid_t f = H5Fopen(name.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  const hid_t d = H5Dopen2(f, path, H5P_DEFAULT);
  const hid_t space = H5Dget_space(d);
  dims.assign(static_cast<std::size_t>(H5Sget_simple_extent_ndims(space)), 0);
  H5Sget_simple_extent_dims(space, dims.data(), nullptr);
  hsize_t n = 1;
  for (const hsize_t x : dims) n *= x;
  std::vector<T> out(n);
  EXPECT_GE(H5Dread(d, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data()), 0) << path;
  H5Sclose(space);
  H5Dclose(d);
  H5Fclose(f);
  return out;
}

// A scalar string dataset.
std::string read_text(const fs::path& name, const char* path) {
  const hid_t f = H5Fopen(name.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  const hid_t d = H5Dopen2(f, path, H5P_DEFAULT);
  const hid_t stored = H5Dget_type(d);
  std::string out(H5Tget_size(stored), '\0');
  const hid_t type = H5Tcopy(stored);  // fixed length, of its character set
  EXPECT_GE(H5Dread(d, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data()), 0) << path;
  H5Tclose(type);
  H5Tclose(stored);
  H5Dclose(d);
  H5Fclose(f);
  return out.substr(0, out.find('\0'));
}

// The lines of text, each parsed as JSON.
std::vector<json> json_lines(const std::string& text) {
  std::vector<json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

}  // namespace

// From a source run on the emulated card to values in electrons with no calibration file
// named: the calibration kept with run 1, told by --show and --list --json, marked, taken by the
// export (values = ADC counts x electrons per ADC count, the run named in the detector) and
// served to the monitor's page.
TEST(CalibrationInTheCatalogue, FromASourceRunToValuesInElectrons) {
  support::Workdir card(source_card);
  source_run(card);
  const support::Result cal = card.run("frame_calibrate", {file + ".clusters.h5"});
  ASSERT_EQ(cal.status, 0) << cal.err;
  EXPECT_EQ(cal.err, "");
  EXPECT_NE(cal.out.find("as the calibration of run 1, " + file), std::string::npos) << cal.out;
  const json j = json::parse(card.read(file + ".clusters.h5.calibration.json"));
  const double e = j["gain"]["electrons_per_adc"], g = j["gain"]["adc_per_electron"];

  const support::Result show = card.run("daq_run", {"--show", "1"});
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_NE(show.out.find("calibration " + file + ": gain 0.12"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("(current)"), std::string::npos) << show.out;

  const support::Result list = card.run("daq_run", {"--list", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  const std::vector<json> runs = json_lines(list.out);
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs[0]["calibrations"].size(), 1u);
  const json& c = runs[0]["calibrations"][0];
  EXPECT_EQ(c["file"], file);
  EXPECT_DOUBLE_EQ(c["gain"].get<double>(), g);
  EXPECT_DOUBLE_EQ(c["gain_error"].get<double>(), j["gain"]["adc_per_electron_error"].get<double>());
  EXPECT_DOUBLE_EQ(c["electrons_per_adc"].get<double>(), e);
  EXPECT_DOUBLE_EQ(c["noise_electrons"].get<double>(), j["noise"]["run"]["frame_electrons"].get<double>());
  EXPECT_TRUE(c["current"].get<bool>());

  // Marking: a run without a calibration is refused; run 1's and none are taken.
  EXPECT_EQ(card.run("daq_run", {"--calibration", "2"}).status, 1);
  EXPECT_EQ(card.run("daq_run", {"--calibration", "x"}).status, 2);
  const support::Result mark = card.run("daq_run", {"--calibration", "1"});
  EXPECT_EQ(mark.status, 0) << mark.err;
  EXPECT_NE(mark.out.find("run 1's"), std::string::npos) << mark.out;
  EXPECT_EQ(card.run("daq_run", {"--calibration", "none"}).status, 0);

  const support::Result out = card.run("frame_export", {file, "--frames", "0:20", "-o", "e.h5", "--units",
                                                        "electrons", "--compression", "none"});
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_NE(out.err.find("the calibration of run 1"), std::string::npos) << out.err;
  std::vector<hsize_t> adc_dims, image_dims;
  const std::vector<short> adc =
      read_all<short>(card.at("e.h5"), "/entry_0/data/frames", H5T_NATIVE_SHORT, adc_dims);
  const std::vector<float> image =
      read_all<float>(card.at("e.h5"), "/entry_0/image/frames", H5T_NATIVE_FLOAT, image_dims);
  ASSERT_EQ(image_dims, (std::vector<hsize_t>{20, 264, 320}));
  ASSERT_EQ(adc.size(), image.size());  // the default geometry: pixel = row x 320 + column
  long long charged = 0;
  for (std::size_t i = 0; i < adc.size(); ++i) {
    if (std::isnan(image[i])) continue;  // a tagged sample
    ASSERT_NEAR(image[i], adc[i] * e, 1e-3 * std::abs(adc[i] * e) + 1e-3) << "at " << i;
    charged += adc[i] > 100;
  }
  EXPECT_GT(charged, 20);
  const std::string named = read_text(card.at("e.h5"), "/entry_0/instrument/detector/calibration");
  EXPECT_NE(named.find("the calibration of run 1, " + file + ", made 20"), std::string::npos) << named;

  monitortest::Monitor monitor(card.path());
  const auto reply = monitor.client()->Get("/api/calibration");
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200);
  const json served = json::parse(reply->body);
  EXPECT_EQ(served["run"], 1);
  EXPECT_DOUBLE_EQ(served["electrons_per_adc"].get<double>(), e);
  EXPECT_NE(served["file"].get<std::string>().find("run 1, " + file), std::string::npos) << served;
  EXPECT_EQ(served["made"], c["made"]);
}

// A frame file outside the catalogue, with a catalogue beside it and with none, and a catalogue
// that cannot be written: the JSON written and the status as ever, a warning naming why, and
// nothing kept.
TEST(CalibrationInTheCatalogue, WhereItCannotBeKept) {
  {
    SCOPED_TRACE("no run wrote the file");
    support::Workdir card(source_card);
    ASSERT_EQ(card.run("daq_run", {"grab_delta_strict_dense", "other", "20"}).status, 0);
    source_run(card, false);
    const support::Result cal = card.run("frame_calibrate", {file + ".clusters.h5"});
    EXPECT_EQ(cal.status, 0) << cal.err;
    EXPECT_TRUE(json::parse(card.read(file + ".clusters.h5.calibration.json"))["gain"].is_object());
    EXPECT_NE(cal.err.find("frame_calibrate: " + file + ": no run of ./runs.sqlite wrote it"),
              std::string::npos)
        << cal.err;
    EXPECT_EQ(json_lines(card.run("daq_run", {"--list", "--json"}).out).at(0)["calibrations"].size(), 0u);
    // Without a calibration named or kept, electrons are refused as before.
    const support::Result out = card.run("frame_export", {file, "-o", "e.h5", "--units", "electrons"});
    EXPECT_EQ(out.status, 2);
    EXPECT_NE(out.err.find("no calibration in the run catalogue"), std::string::npos) << out.err;
  }
  {
    SCOPED_TRACE("no catalogue");
    support::Workdir card(source_card);
    source_run(card, false);
    const support::Result cal = card.run("frame_calibrate", {file + ".clusters.h5"});
    EXPECT_EQ(cal.status, 0) << cal.err;
    EXPECT_NE(cal.err.find("no run catalogue"), std::string::npos) << cal.err;
    EXPECT_FALSE(card.exists("runs.sqlite"));
  }
  {
    SCOPED_TRACE("a read-only directory");
    support::Workdir card(source_card);
    support::Workdir elsewhere(support::Layout::bare);
    source_run(card);
    const std::string before = card.read("runs.sqlite");
    // Read-only for root too: the directory bound read-only over itself.
    bool mounted = false;
    if (::geteuid() == 0) {
      mounted = ::mount(card.path().c_str(), card.path().c_str(), nullptr, MS_BIND, nullptr) == 0;
      if (mounted &&
          ::mount(nullptr, card.path().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        ::umount2(card.path().c_str(), MNT_DETACH);
        GTEST_SKIP() << "cannot make a read-only mount: " << std::strerror(errno);
      }
      if (!mounted) GTEST_SKIP() << "cannot bind a directory: " << std::strerror(errno);
    } else {
      fs::permissions(card.path(), fs::perms::owner_read | fs::perms::owner_exec);
    }
    const support::Result cal =
        card.run("frame_calibrate", {file + ".clusters.h5", "-o", elsewhere.at("cal.json").string()});
    if (mounted)
      ::umount2(card.path().c_str(), MNT_DETACH);
    else
      fs::permissions(card.path(), fs::perms::owner_all);
    EXPECT_EQ(cal.status, 0) << cal.err;
    EXPECT_TRUE(json::parse(elsewhere.read("cal.json"))["gain"].is_object());
    EXPECT_EQ(cal.err.rfind("frame_calibrate: ", 0), 0u) << cal.err;
    EXPECT_NE(cal.err.find("the calibration is kept in " + elsewhere.at("cal.json").string() + " only"),
              std::string::npos)
        << cal.err;
    EXPECT_EQ(card.read("runs.sqlite"), before);
    EXPECT_EQ(json_lines(card.run("daq_run", {"--list", "--json"}).out).at(0)["calibrations"].size(), 0u);
  }
}
