// The dump that the emulated card writes for one acquisition: preamble, pages, bursts of
// frames from the sensor model, and the faults that the settings ask for.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "emulator/settings.hpp"
#include "formats/geometry.hpp"

namespace emulator {

// Lines of card status that open every dump.
inline constexpr int preamble_lines = 2048;
// Where a broken frame's address sequence jumps, and by how many addresses.
inline constexpr int break_address = 42240;
inline constexpr int break_gap = 16;
// Length of an over-long line, line feed included.
inline constexpr int long_line_size = 120;

// The pixels around a photon's conversion point that its electrons may reach: 5 x 5.
inline constexpr int cloud_reach = 2;
inline constexpr int cloud_cells = (2 * cloud_reach + 1) * (2 * cloud_reach + 1);

// One photon that the source planted, and the electrons it left in each pixel of its cloud.
struct Photon {
  int frame = 0;        // frame of the dump, counting from 0 over all its bursts
  int burst = 0;        // burst of the dump, counting from 0
  int burst_frame = 0;  // frame within its burst, counting from 0
  double row = 0;       // where it converted on the sensor, in pixels (row 2.5: the middle of row 2)
  double column = 0;
  int pixel = 0;  // the pixel it converted in
  double energy = 0;
  int electrons = 0;
  int cells = 0;  // pixels of its cloud that got electrons; they hold all its electrons
  std::array<int, cloud_cells> cell_pixel{};
  std::array<int, cloud_cells> cell_electrons{};
};

// Writes the whole dump of acquisition number acquisition (1 = the first) on ADC channel
// channel (0 to 2) to fd. With a source, its photons' clouds reach the neighbours that geometry
// (the default when null) gives, and photons, when given, receives them. False with a message
// when a write fails.
bool write_dump(int fd, const Settings& settings, int channel, std::uint64_t acquisition, std::string& error,
                const formats::Geometry* geometry = nullptr, std::vector<Photon>* photons = nullptr);

// The truth file of the source: a CSV header line, then one line per pixel of each photon's
// cloud (truth_lines).
std::string truth_header();
// Appends the lines of the photons of acquisition on channel to out.
void truth_lines(std::string& out, const std::vector<Photon>& photons, const formats::Geometry& geometry,
                 int channel, std::uint64_t acquisition);

}  // namespace emulator
