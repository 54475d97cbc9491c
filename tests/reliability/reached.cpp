// Preloaded (LD_PRELOAD) into the programs that the out-of-memory test runs. Its constructor runs
// once the dynamic loader has mapped every library and set up the thread storage, before any
// constructor or code of the program itself, and creates the file that PIXDAQ_REACHED names: a
// run that left no such file ended before the program's own code ran. The programs it starts
// (a utility, the program daq_run records) run as they would without it.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

[[gnu::constructor]] void reached() {
  const char* path = getenv("PIXDAQ_REACHED");
  if (path == nullptr) return;
  const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
  unsetenv("LD_PRELOAD");
  unsetenv("PIXDAQ_REACHED");
}

}  // namespace
