// How the steps of a run say that it ends: an Ending holds the Exit, with the program's exit
// status, when the run ends there, and nothing when it goes on.
#pragma once

#include <optional>

namespace acquisition {

// The end of a run, with the status that the program exits with.
struct Exit {
  int status;
};

using Ending = std::optional<Exit>;

// The run goes on.
inline constexpr Ending go_on = std::nullopt;

}  // namespace acquisition
