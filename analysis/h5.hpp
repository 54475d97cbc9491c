// What the analysis tools add to the HDF5 layer of the export (export/hdf5.hpp): columns that
// grow as rows are appended, images in the sensor's geometry, and reading values back.
#pragma once

#include <hdf5.h>

#include <string>
#include <vector>

#include "export/hdf5.hpp"

namespace analysis::h5 {

using nexus::h5::Handle;

// Creates the HDF5 file at path for writing, replacing what it held, readable by HDF5 1.10 and
// later, without the library's own locking (the file is a temporary that its writer has locked
// already, program::FileByName). Invalid when the library refuses.
Handle create_file(const std::string& path);

// A one-dimensional dataset that rows are appended to, in chunks, shuffled and deflated.
class Column {
 public:
  // Makes the dataset name in parent, of file_type, taking values of memory_type, with the
  // attribute units (none when empty). False when the library refuses.
  bool create(hid_t parent, const char* name, hid_t file_type, hid_t memory_type, const char* units);
  // Appends n values at data.
  bool append(const void* data, hsize_t n);
  hsize_t size() const { return size_; }
  hid_t get() const { return set_.get(); }
  // Closes the dataset; false when the library reports a failure.
  bool close() { return set_.close(); }

 private:
  Handle set_;
  hid_t memory_type_ = H5I_INVALID_HID;
  hsize_t size_ = 0;
};

// Writes a whole two-dimensional dataset rows x columns of memory_type, deflated, with units.
Handle image(hid_t parent, const char* name, hid_t file_type, hid_t memory_type, const void* data,
             hsize_t rows, hsize_t columns, const char* units);

// Reads the one-dimensional numeric dataset at path (from parent) as doubles.
bool read_values(hid_t parent, const char* path, std::vector<double>& out);
// Reads a scalar numeric or string attribute of obj.
bool read_attribute(hid_t obj, const char* name, double& out);
bool read_attribute(hid_t obj, const char* name, std::string& out);

}  // namespace analysis::h5
