// Looking into the text and bytes that programs print and write.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace support {

// The lines of text, each without its line feed (a last line without one included).
std::vector<std::string> lines_of(std::string_view text);
// How often what stands in text (overlapping occurrences counted).
std::size_t occurrences(std::string_view text, std::string_view what);
// block n times.
std::string repeat(std::string_view block, int n);
// Equal byte strings, or their sizes and where they first differ (files too large to print).
testing::AssertionResult same_bytes(std::string_view actual, std::string_view expected);

}  // namespace support
