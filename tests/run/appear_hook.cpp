// A hook for the tests, preloaded into daq_run: just before a file is renamed or linked to the
// name that TEST_APPEAR gives (its last component), another file takes that name, as one made by
// someone else between daq_run's look at the name and its write would.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

void appear(const char* to) {
  const char* name = std::getenv("TEST_APPEAR");
  if (name == nullptr || to == nullptr) return;
  const char* slash = std::strrchr(to, '/');
  if (std::strcmp(slash != nullptr ? slash + 1 : to, name) != 0) return;
  const int fd = ::open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t n = ::write(fd, "appeared\n", 9);
  ::close(fd);
}

template <class F>
F real(const char* symbol) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, symbol));
}

}  // namespace

extern "C" {

int rename(const char* from, const char* to) {
  appear(to);
  return real<int (*)(const char*, const char*)>("rename")(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  appear(to);
  return real<int (*)(int, const char*, int, const char*)>("renameat")(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  appear(to);
  return real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(from_dir, from, to_dir, to,
                                                                                  flags);
}

int link(const char* from, const char* to) {
  appear(to);
  return real<int (*)(const char*, const char*)>("link")(from, to);
}

}  // extern "C"
