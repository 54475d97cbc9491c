// Numbers as the tools take them from their options and the monitor from its queries: whole
// decimal text, nothing before or after.
#pragma once

#include <optional>
#include <string_view>

namespace inspect {

// text as a whole decimal integer from lo to hi.
std::optional<long long> parse_integer(std::string_view text, long long lo, long long hi);
// text as a whole finite floating-point number.
std::optional<double> parse_number(std::string_view text);

}  // namespace inspect
