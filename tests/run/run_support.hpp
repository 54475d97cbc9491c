// What the daq_run tests share: the files a working directory holds, the hash the catalogue
// keeps, and the catalogue's runs read back.
#pragma once

#include <xxhash.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "acquisition/dump_rule.hpp"
#include "acquisition/lock.hpp"
#include "catalogue/catalogue.hpp"
#include "support/workdir.hpp"

namespace runtest {

// The files of the directory by name, with their bytes; the catalogue's own files, the tests'
// helper files (named "test.*") and the acquiring programs' lock and record of the dump received
// (which name a pid, a time and an inode) are left out.
inline std::map<std::string, std::string> files_of(const support::Workdir& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("runs.sqlite") || name.starts_with("test.") || name == acquisition::lock_file ||
        name == acquisition::dumps::record_file || !e.is_regular_file())
      continue;
    out[name] = support::read_file(e.path());
  }
  return out;
}

// XXH3-128 of bytes as the catalogue writes it.
inline std::string hash_of(const std::string& bytes) {
  const XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
  char text[64];
  std::snprintf(text, sizeof text, "xxh3-128:%016llx%016llx", static_cast<unsigned long long>(h.high64),
                static_cast<unsigned long long>(h.low64));
  return text;
}

inline std::vector<catalogue::Run> runs_of(const support::Workdir& dir) {
  return catalogue::Catalogue::open_read_only(dir.at("runs.sqlite")).runs();
}

// The lines of daq_run's own on standard error, and the rest.
inline std::string without_warnings(const std::string& err, std::vector<std::string>* warnings = nullptr) {
  std::string rest;
  std::size_t at = 0;
  while (at < err.size()) {
    std::size_t end = err.find('\n', at);
    end = end == std::string::npos ? err.size() : end + 1;
    const std::string line = err.substr(at, end - at);
    if (line.starts_with("daq_run: ")) {
      if (warnings) warnings->push_back(line);
    } else {
      rest += line;
    }
    at = end;
  }
  return rest;
}

}  // namespace runtest
