// The emulated card's own small files (settings, state, configuration blocks), read and written
// with plain system calls so that every failure is a message with the system's reason, never an
// exception.
#pragma once

#include <string>
#include <string_view>

namespace emulator {

enum class Read { ok, missing, failed };

// Reads the whole of path into text. missing when path does not exist; failed, with why set to
// the reason, when it cannot be opened or read or is not a regular file (a directory, or a
// FIFO, which is never waited on). why is set in both cases.
Read read_file(const std::string& path, std::string& text, std::string& why);

// Creates or empties path and writes text into it. False with why set to the reason.
bool write_file(const std::string& path, std::string_view text, std::string& why);

}  // namespace emulator
