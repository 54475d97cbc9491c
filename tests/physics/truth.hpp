// The emulated source's truth file read back, and the clusters that frame_clusters wrote: what
// the physics tests hold the tools against.
#pragma once

#include <hdf5.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/workdir.hpp"

namespace truth {

struct Cell {
  int pixel = 0, row = 0, column = 0;
  long long electrons = 0;
};

// One photon of the truth file, its lines gathered.
struct Photon {
  int acquisition = 0, channel = 0, index = 0;
  int frame = 0, burst = 0, burst_frame = 0;
  int pixel = 0, row = 0, column = 0;
  double at_row = 0, at_column = 0, energy = 0;
  long long electrons = 0;
  std::vector<Cell> cells;
};

struct Truth {
  std::vector<std::string> header;
  std::vector<Photon> photons;  // in the order of the file
};

// Reads the CSV truth file: a header line, then one line per cell of each photon.
inline Truth read_truth(const std::filesystem::path& path) {
  Truth t;
  std::istringstream in(support::read_file(path));
  std::string line;
  std::getline(in, line);
  std::istringstream names(line);
  for (std::string name; std::getline(names, name, ',');) t.header.push_back(name);
  std::map<std::pair<int, int>, std::size_t> index;  // (acquisition, photon) -> position
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string v; std::getline(fields, v, ',');) f.push_back(v);
    if (f.size() != 17)
      throw std::runtime_error("truth line of " + std::to_string(f.size()) + " fields: " + line);
    const int acquisition = std::stoi(f[0]), photon = std::stoi(f[2]);
    auto [it, fresh] = index.emplace(std::make_pair(acquisition, photon), t.photons.size());
    if (fresh) {
      Photon p;
      p.acquisition = acquisition;
      p.channel = std::stoi(f[1]);
      p.index = photon;
      p.frame = std::stoi(f[3]);
      p.burst = std::stoi(f[4]);
      p.burst_frame = std::stoi(f[5]);
      p.pixel = std::stoi(f[6]);
      p.row = std::stoi(f[7]);
      p.column = std::stoi(f[8]);
      p.at_row = std::stod(f[9]);
      p.at_column = std::stod(f[10]);
      p.energy = std::stod(f[11]);
      p.electrons = std::stoll(f[12]);
      t.photons.push_back(p);
    }
    t.photons[it->second].cells.push_back(
        {std::stoi(f[13]), std::stoi(f[14]), std::stoi(f[15]), std::stoll(f[16])});
  }
  return t;
}

// The clusters of a frame_clusters file, by column.
struct Clusters {
  std::vector<double> frame, pixel, row, column, seed, charge, window, size, row_centre, column_centre;
  std::size_t count() const { return frame.size(); }
};

inline std::vector<double> column_of(hid_t file, const char* path) {
  const hid_t set = H5Dopen2(file, path, H5P_DEFAULT);
  if (set < 0) throw std::runtime_error(std::string("no dataset ") + path);
  const hid_t space = H5Dget_space(set);
  hsize_t n = 0;
  H5Sget_simple_extent_dims(space, &n, nullptr);
  std::vector<double> v(static_cast<std::size_t>(n));
  if (n > 0) H5Dread(set, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data());
  H5Sclose(space);
  H5Dclose(set);
  return v;
}

inline Clusters read_clusters(const std::filesystem::path& path) {
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  if (file < 0) throw std::runtime_error("cannot open " + path.string());
  Clusters c;
  c.frame = column_of(file, "entry/clusters/frame");
  c.pixel = column_of(file, "entry/clusters/pixel");
  c.row = column_of(file, "entry/clusters/row");
  c.column = column_of(file, "entry/clusters/column");
  c.seed = column_of(file, "entry/clusters/seed");
  c.charge = column_of(file, "entry/clusters/charge");
  c.window = column_of(file, "entry/clusters/window");
  c.size = column_of(file, "entry/clusters/size");
  c.row_centre = column_of(file, "entry/clusters/row_centre");
  c.column_centre = column_of(file, "entry/clusters/column_centre");
  H5Fclose(file);
  return c;
}

// The frame of a CDS recorder's file in which a photon shows: the recorder writes, for every
// acquisition, one difference for each frame of a burst but its first (bursts all of length
// burst_length, none broken). -1 for a photon of a burst's first frame, which no difference shows.
inline long long cds_frame(const Photon& p, int bursts, int burst_length) {
  if (p.burst_frame == 0) return -1;
  const long long per_acquisition = static_cast<long long>(bursts) * (burst_length - 1);
  return (p.acquisition - 1) * per_acquisition + static_cast<long long>(p.burst) * (burst_length - 1) +
         (p.burst_frame - 1);
}

}  // namespace truth
