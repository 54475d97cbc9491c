// A dump written to a file of its own and opened with the stream library's reader.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "acquisition/console.hpp"
#include "emulator/spelling.hpp"
#include "stream/dump.hpp"
#include "support/workdir.hpp"

class DumpFile {
 public:
  explicit DumpFile(const std::string& content) : path_(dir_.dump()) {
    support::write_file(path_, content);
    if (!dump.open(path_.c_str())) throw std::runtime_error("cannot open " + path_.string());
  }
  ~DumpFile() { dump.close(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  const support::Workdir dir_{support::Layout::bare};
  const std::filesystem::path path_;

 public:
  // Reports what the decoder finds on standard output, as the programs do.
  stream::Dump dump{nullptr, &acquisition::console()};
};

// n lines of preamble, each ended by a line feed.
inline std::string preamble(int n = 2048) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "card status " + std::to_string(i) + "\n";
  return s;
}

// The data line of a word as the card writes it.
inline std::string word_line(unsigned word) {
  return emulator::spelled(word, emulator::look_of(emulator::Spelling::padded, word));
}

inline unsigned make_word(int address, int sample) {
  return (static_cast<unsigned>(address) << 14) | (static_cast<unsigned>(sample) & 0x3fffu);
}
