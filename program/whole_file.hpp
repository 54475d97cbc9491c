// Files that a program writes whole in one go: noise maps, the noise mask, pictures.
#pragma once

#include <cstddef>

namespace program {

// Replaces the file name by the n bytes of data: they go to a new temporary file beside it
// (through any symbolic links), which is synced and renamed over name once complete, so that a
// failure leaves the old file or none, never a piece. A device or FIFO that name leads to is
// written in place; a directory is refused. False after a diagnostic naming the file and the
// system's reason; only the temporary is then removed. The temporary, ".NAME.XXXXXX", is locked
// (flock) while it is written; temporaries of the same target that a killed write left, whose
// lock no one holds, are removed first.
bool write_whole_file(const char* name, const void* data, std::size_t n);

}  // namespace program
