/*
 * Writes the small parts of a NeXus file through HDF5's C calls: groups, attributes, a boolean
 * type and one-dimensional datasets, with failure told by false or an empty Handle. Text values
 * pass through utf8() before they are stored, and the attribute overloads all end in
 * write_attribute. Once quiet() has set on_failure as the library's error callback, a failing call
 * leaves its words in failure_words, which last_error() gives back. So quiet() has to come before
 * the calls whose errors are to be told.
 */
#include "export/hdf5.hpp"

#include <cstring>
#include <vector>

#include "program/utf8.hpp"

namespace nexus::h5 {

namespace {

struct Found {
  std::string system;  // the reason of a failed system call
  std::string inner;   // the innermost description
};

// The library's file drivers put the system's reason into their description as
// "error message = 'REASON'".
herr_t take(unsigned n, const H5E_error2_t* e, void* data) {
  auto* found = static_cast<Found*>(data);
  const std::string_view desc = e->desc ? e->desc : "";
  // The walk goes upward, so entry 0 is the innermost one, where the failure began.
  if (n == 0) found->inner = std::string(desc);
  constexpr std::string_view key = "error message = '";
  const std::size_t at = desc.find(key);
  // The first reason met is kept and those further up the stack are passed over. In "error message
  // = 'File too large'" the key takes 17 characters, so the reason starts at 17 and runs to the
  // next quote, or to the end of the text when there is none.
  if (found->system.empty() && at != std::string_view::npos) {
    const std::size_t from = at + key.size();
    const std::size_t to = desc.find('\'', from);
    found->system =
        std::string(desc.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from));
  }
  return 0;
}

// A value of this type is a char pointer in memory, so writers pass the address of a pointer or an
// array of pointers, not the characters.
Handle string_type() {
  Handle type(H5Tcopy(H5T_C_S1), H5Tclose);
  if (!type || H5Tset_size(type.get(), H5T_VARIABLE) < 0 || H5Tset_cset(type.get(), H5T_CSET_UTF8) < 0)
    return {};
  return type;
}

bool write_attribute(hid_t obj, const char* name, hid_t type, hid_t space, const void* data) {
  Handle attr(H5Acreate2(obj, name, type, space, H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
  // The close counts in the result, because the destructor would drop its failure.
  return attr && H5Awrite(attr.get(), type, data) >= 0 && attr.close();
}

bool scalar_attribute(hid_t obj, const char* name, hid_t type, const void* data) {
  Handle space(H5Screate(H5S_SCALAR), H5Sclose);
  return space && write_attribute(obj, name, type, space.get(), data);
}

}  // namespace

namespace {

// The library's most recent failure in words, taken when its call failed: the handles closed
// on the way out clear the library's error stack before a caller could look.
std::string failure_words = "the HDF5 library failed";

herr_t on_failure(hid_t stack, void*) {
  Found found;
  H5Ewalk2(stack, H5E_WALK_UPWARD, take, &found);
  // When neither text was found the former words stay, so last_error() never gives an empty line.
  if (!found.system.empty())
    failure_words = found.system;
  else if (!found.inner.empty())
    failure_words = found.inner;
  return 0;
}

}  // namespace

void quiet() { H5Eset_auto2(H5E_DEFAULT, on_failure, nullptr); }

std::string last_error() { return failure_words; }

// When the attribute fails only the handle is closed: the new group stays in parent.
Handle group(hid_t parent, const char* name, const char* nx_class) {
  Handle g(H5Gcreate2(parent, name, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
  if (!g || !attribute(g.get(), "NX_class", nx_class)) return {};
  return g;
}

std::string utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = c != 0 ? program::utf8_length(text, i) : 0;  // NUL would end the C string
    if (n > 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      static const char hex[] = "0123456789abcdef";
      // A lone byte 0xE9 becomes \xe9: 0xE9 >> 4 is 14, the digit e, and 0xE9 & 15 is 9.
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      ++i;
    }
  }
  return out;
}

bool attribute(hid_t obj, const char* name, std::string_view value) {
  const std::string text = utf8(value);
  const char* p = text.c_str();
  Handle type = string_type();
  return type && scalar_attribute(obj, name, type.get(), &p);
}

bool attribute(hid_t obj, const char* name, const char* value) {
  return attribute(obj, name, std::string_view(value));
}

// A plain int fits this overload and the double one equally well, so callers must cast it to long
// long or the call is ambiguous.
bool attribute(hid_t obj, const char* name, long long value) {
  const std::int64_t v = value;
  return scalar_attribute(obj, name, H5T_NATIVE_INT64, &v);
}

bool attribute(hid_t obj, const char* name, double value) {
  return scalar_attribute(obj, name, H5T_NATIVE_DOUBLE, &value);
}

bool attribute(hid_t obj, const char* name, std::initializer_list<const char*> values) {
  return attribute(obj, name, std::vector<std::string>(values.begin(), values.end()));
}

bool attribute(hid_t obj, const char* name, const std::vector<std::string>& values) {
  std::vector<std::string> safe;
  for (const std::string& v : values) safe.push_back(utf8(v));
  // The pointers are taken only once safe is complete: its growth may move the strings and leave
  // earlier pointers dangling.
  std::vector<const char*> texts;
  for (const std::string& v : safe) texts.push_back(v.c_str());
  if (texts.empty()) texts.push_back("");  // the library wants a buffer even for no values
  // The count comes from values, not texts, so an empty list still makes an attribute of 0
  // strings.
  const hsize_t n = values.size();
  Handle type = string_type();
  Handle space(H5Screate_simple(1, &n, nullptr), H5Sclose);
  return type && space && write_attribute(obj, name, type.get(), space.get(), texts.data());
}

Handle boolean_type() {
  Handle type(H5Tenum_create(H5T_NATIVE_INT8), H5Tclose);
  const std::int8_t no = 0, yes = 1;
  if (!type || H5Tenum_insert(type.get(), "FALSE", &no) < 0 || H5Tenum_insert(type.get(), "TRUE", &yes) < 0)
    return {};
  return type;
}

Handle dataset_1d(hid_t parent, const char* name, hid_t file_type, hid_t memory_type, const void* data,
                  hsize_t n, std::optional<int> level) {
  Handle space(H5Screate_simple(1, &n, nullptr), H5Sclose);
  Handle create(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
  if (!space || !create) return {};
  // HDF5 refuses a chunk of length 0, so an empty dataset stays contiguous whatever the level.
  // Shuffle is set before deflate because filters run in the order they are added.
  if (level && n > 0) {
    if (H5Pset_chunk(create.get(), 1, &n) < 0 || H5Pset_shuffle(create.get()) < 0 ||
        H5Pset_deflate(create.get(), static_cast<unsigned>(*level)) < 0)
      return {};
  }
  Handle set(H5Dcreate2(parent, name, file_type, space.get(), H5P_DEFAULT, create.get(), H5P_DEFAULT),
             H5Dclose);
  if (!set || (n > 0 && H5Dwrite(set.get(), memory_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) < 0)) return {};
  return set;
}

}  // namespace nexus::h5
