// A thin layer over the HDF5 C library for frame_export: handles that close themselves,
// attributes of the kinds NeXus readers expect, and the library's errors as one line of text.
#pragma once

#include <hdf5.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nexus::h5 {

// An HDF5 identifier and the call that closes it. Closed by close() (which reports a failure) or,
// silently, by the destructor.
class Handle {
 public:
  Handle() = default;
  Handle(hid_t id, herr_t (*closer)(hid_t)) : id_(id), closer_(closer) {}
  ~Handle() { close(); }
  Handle(Handle&& other) noexcept : id_(std::exchange(other.id_, H5I_INVALID_HID)), closer_(other.closer_) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      close();
      id_ = std::exchange(other.id_, H5I_INVALID_HID);
      closer_ = other.closer_;
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  hid_t get() const { return id_; }
  explicit operator bool() const { return id_ >= 0; }
  // Closes the object; false when the library reports a failure (for a file: its last writes).
  bool close() {
    if (id_ < 0) return true;
    const herr_t r = closer_(std::exchange(id_, H5I_INVALID_HID));
    return r >= 0;
  }

 private:
  hid_t id_ = H5I_INVALID_HID;
  herr_t (*closer_)(hid_t) = nullptr;
};

// Turns off the library's printing of its error stack: errors are told by last_error().
void quiet();
// The library's most recent failure (since quiet()), in a line: the system's reason where a
// system call failed ("File too large", "No space left on device"), else the library's
// innermost description.
std::string last_error();

// text with every byte that is not part of well-formed UTF-8 written as "\xNN" (file names and
// arguments may hold any bytes; readers decode the file's strings as UTF-8).
std::string utf8(std::string_view text);

// Makes a group called name in parent with the attribute NX_class = nx_class.
Handle group(hid_t parent, const char* name, const char* nx_class);

// Attributes on obj; false when the library refuses (last_error() tells why).
bool attribute(hid_t obj, const char* name, std::string_view value);  // a UTF-8 string
bool attribute(hid_t obj, const char* name, const char* value);
bool attribute(hid_t obj, const char* name, long long value);  // a 64-bit integer
bool attribute(hid_t obj, const char* name, double value);
bool attribute(hid_t obj, const char* name, std::initializer_list<const char*> values);  // strings
bool attribute(hid_t obj, const char* name, const std::vector<std::string>& values);

// The type HDF5 readers take for a boolean (h5py reads it as numpy's bool): an 8-bit enum of
// FALSE = 0 and TRUE = 1.
Handle boolean_type();

// Writes a whole one-dimensional dataset of n values of memory type memory_type: one chunk
// shuffled and deflated at level, or contiguous without one. Nothing when it fails.
Handle dataset_1d(hid_t parent, const char* name, hid_t file_type, hid_t memory_type, const void* data,
                  hsize_t n, std::optional<int> level);

}  // namespace nexus::h5
