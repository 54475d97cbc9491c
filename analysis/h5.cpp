/*
 * Wraps HDF5 calls for writing result files and reading values back, reporting failure by return
 * value. A file comes from create_file, and datasets are then put under it in two ways: a Column
 * starts empty and takes rows block by block, while image writes a whole array in one go. The
 * readers check existence, type and shape before they let the library convert to double or text.
 * Library ids are held in Handle objects built with their matching close function, so early
 * returns need no clean-up of their own.
 */
#include "analysis/h5.hpp"

#include <algorithm>

namespace analysis::h5 {

namespace {

// Chunks are the unit of compression: 65536 rows of an 8-byte type make 512 KiB before deflate.
constexpr hsize_t chunk_rows = 65536;

}  // namespace

Handle create_file(const std::string& path) {
  Handle access(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
  if (access) {
    H5Pset_libver_bounds(access.get(), H5F_LIBVER_V110, H5F_LIBVER_V110);
    // The first flag turns locking off; the second ignores locks that the file system has
    // disabled.
    H5Pset_file_locking(access.get(), false, true);
    // Closing the file closes what is still open in it and writes it all then, not when the
    // last object goes: the file is complete before it is put in place under its name.
    H5Pset_fclose_degree(access.get(), H5F_CLOSE_STRONG);
  }
  return Handle(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, access.get()), H5Fclose);
}

// The dataset starts with no rows and no upper limit. HDF5 needs a chunked layout both for that
// growth and for the shuffle and deflate filters.
bool Column::create(hid_t parent, const char* name, hid_t file_type, hid_t memory_type, const char* units) {
  const hsize_t now = 0, most = H5S_UNLIMITED, chunk = chunk_rows;
  Handle space(H5Screate_simple(1, &now, &most), H5Sclose);
  Handle create(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
  if (!space || !create || H5Pset_chunk(create.get(), 1, &chunk) < 0 || H5Pset_shuffle(create.get()) < 0 ||
      H5Pset_deflate(create.get(), 1) < 0)
    return false;
  set_ = Handle(H5Dcreate2(parent, name, file_type, space.get(), H5P_DEFAULT, create.get(), H5P_DEFAULT),
                H5Dclose);
  // Only the id is kept, so the caller must keep memory_type open for as long as it appends.
  memory_type_ = memory_type;
  size_ = 0;
  return set_ && (units == nullptr || *units == 0 || nexus::h5::attribute(set_.get(), "units", units));
}

// Grows the dataset, then writes into the new rows alone. With size_ 100 and n 50, the extent
// becomes 150 and the selection starts at 100 with 50 rows.
bool Column::append(const void* data, hsize_t n) {
  if (n == 0) return true;
  const hsize_t total = size_ + n;
  if (H5Dset_extent(set_.get(), &total) < 0) return false;
  // The space is fetched after the extent is set, because one taken earlier would not include the
  // new rows.
  Handle file_space(H5Dget_space(set_.get()), H5Sclose);
  Handle memory_space(H5Screate_simple(1, &n, nullptr), H5Sclose);
  if (!file_space || !memory_space ||
      H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, &size_, nullptr, &n, nullptr) < 0 ||
      H5Dwrite(set_.get(), memory_type_, memory_space.get(), file_space.get(), H5P_DEFAULT, data) < 0)
    return false;
  // The size moves on only after a successful write, so after a failure the next append starts at
  // the same row.
  size_ = total;
  return true;
}

// The whole image is a single chunk, so reading any part inflates all of it. HDF5 refuses chunk
// dimensions of zero, so rows and columns must both be positive.
Handle image(hid_t parent, const char* name, hid_t file_type, hid_t memory_type, const void* data,
             hsize_t rows, hsize_t columns, const char* units) {
  const hsize_t dims[2] = {rows, columns};
  Handle space(H5Screate_simple(2, dims, nullptr), H5Sclose);
  Handle create(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
  if (!space || !create || H5Pset_chunk(create.get(), 2, dims) < 0 || H5Pset_shuffle(create.get()) < 0 ||
      H5Pset_deflate(create.get(), 1) < 0)
    return {};
  Handle set(H5Dcreate2(parent, name, file_type, space.get(), H5P_DEFAULT, create.get(), H5P_DEFAULT),
             H5Dclose);
  if (!set || H5Dwrite(set.get(), memory_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) < 0) return {};
  if (units != nullptr && *units != 0 && !nexus::h5::attribute(set.get(), "units", units)) return {};
  return set;
}

bool read_values(hid_t parent, const char* path, std::vector<double>& out) {
  // A negative answer, as for a missing group along the path, counts as absent too.
  if (H5Lexists(parent, path, H5P_DEFAULT) <= 0) return false;
  Handle set(H5Dopen2(parent, path, H5P_DEFAULT), H5Dclose);
  if (!set) return false;
  Handle space(H5Dget_space(set.get()), H5Sclose);
  Handle type(H5Dget_type(set.get()), H5Tclose);
  if (!space || !type || H5Sget_simple_extent_ndims(space.get()) != 1) return false;
  const H5T_class_t kind = H5Tget_class(type.get());
  if (kind != H5T_INTEGER && kind != H5T_FLOAT) return false;
  hsize_t n = 0;
  H5Sget_simple_extent_dims(space.get(), &n, nullptr);
  out.assign(static_cast<std::size_t>(n), 0.0);
  // An empty dataset is a success with an empty vector. If the read itself fails, out has already
  // been resized.
  return n == 0 || H5Dread(set.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data()) >= 0;
}

bool read_attribute(hid_t obj, const char* name, double& out) {
  if (H5Aexists(obj, name) <= 0) return false;
  Handle attr(H5Aopen(obj, name, H5P_DEFAULT), H5Aclose);
  // A failed open passes invalid ids on, so that one test below covers all three handles.
  Handle type(attr ? H5Aget_type(attr.get()) : H5I_INVALID_HID, H5Tclose);
  Handle space(attr ? H5Aget_space(attr.get()) : H5I_INVALID_HID, H5Sclose);
  // One element is what counts: an array of length 1 passes as well as a true scalar.
  if (!attr || !type || !space || H5Sget_simple_extent_npoints(space.get()) != 1) return false;
  const H5T_class_t kind = H5Tget_class(type.get());
  if (kind != H5T_INTEGER && kind != H5T_FLOAT) return false;
  return H5Aread(attr.get(), H5T_NATIVE_DOUBLE, &out) >= 0;
}

bool read_attribute(hid_t obj, const char* name, std::string& out) {
  if (H5Aexists(obj, name) <= 0) return false;
  Handle attr(H5Aopen(obj, name, H5P_DEFAULT), H5Aclose);
  Handle type(attr ? H5Aget_type(attr.get()) : H5I_INVALID_HID, H5Tclose);
  Handle space(attr ? H5Aget_space(attr.get()) : H5I_INVALID_HID, H5Sclose);
  if (!attr || !type || !space || H5Tget_class(type.get()) != H5T_STRING ||
      H5Sget_simple_extent_npoints(space.get()) != 1)
    return false;
  if (H5Tis_variable_str(type.get()) > 0) {
    Handle memory(H5Tcopy(H5T_C_S1), H5Tclose);
    // The character set is copied from the file's type because HDF5 does not convert between ASCII
    // and UTF-8.
    if (!memory || H5Tset_size(memory.get(), H5T_VARIABLE) < 0 ||
        H5Tset_cset(memory.get(), H5Tget_cset(type.get())) < 0)
      return false;
    char* text = nullptr;
    if (H5Aread(attr.get(), memory.get(), &text) < 0) return false;
    out = text != nullptr ? text : "";
    // The library allocated this text, so its own function must free it, after the copy into out.
    H5free_memory(text);
    return true;
  }
  const std::size_t size = H5Tget_size(type.get());
  std::string text(size, '\0');
  Handle memory(H5Tcopy(H5T_C_S1), H5Tclose);
  if (!memory || H5Tset_size(memory.get(), size) < 0 ||
      H5Tset_cset(memory.get(), H5Tget_cset(type.get())) < 0 ||
      H5Aread(attr.get(), memory.get(), text.data()) < 0)
    return false;
  out = text.substr(0, text.find('\0'));
  return true;
}

}  // namespace analysis::h5
