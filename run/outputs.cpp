/*
 * Predicts which files a command will write, tells from stat results taken before and after a run
 * whether it wrote them, and turns each into a catalogue record. look has to be called before the
 * program starts, and its result goes to written afterwards. file_record then reads the file
 * twice, once for its survey and once for its hash, and notes an identity only if the path still
 * leads to the same file at the end.
 */
#include "run/outputs.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <xxh_x86dispatch.h>  // XXH3 with the widest vector unit of the processor it runs on
#include <xxhash.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "formats/programs.hpp"
#include "formats/reader.hpp"
#include "formats/survey.hpp"

namespace run {

std::string hash_text(XXH128_hash_t h) { return catalogue::hash_text(h.high64, h.low64); }

std::vector<ProgramFile> program_files(std::string_view program, const std::vector<std::string>& args) {
  std::vector<ProgramFile> out;
  if (const formats::Program* p = formats::program_named(program))
    for (std::string& name : p->outputs(args)) out.push_back({std::move(name), *p->kind});
  return out;
}

Before look(const std::string& name) {
  Before b;
  // st means something only when this succeeds, which is why written tests existed before it
  // compares the rest.
  b.existed = ::stat(name.c_str(), &b.st) == 0;
  return b;
}

bool written(const Before& before, const std::string& name) {
  struct stat now {};
  if (::stat(name.c_str(), &now) != 0) return false;
  if (!before.existed) return true;
  const auto same = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  // Size and mtime alone would miss a rewrite of equal length whose mtime was set back, which
  // ctime shows; device and inode show a new file renamed into place.
  return now.st_dev != before.st.st_dev || now.st_ino != before.st.st_ino ||
         now.st_size != before.st.st_size || !same(now.st_mtim, before.st.st_mtim) ||
         !same(now.st_ctim, before.st.st_ctim);
}

catalogue::FileRecord file_record(const ProgramFile& output) {
  catalogue::FileRecord r;
  r.name = output.name;
  r.kind = formats::kind_name(output.kind);
  struct stat st {};
  const bool there = ::stat(output.name.c_str(), &st) == 0;
  if (there) r.size = st.st_size;
  formats::Survey survey;
  std::string why;
  if (formats::survey(output.name, output.kind, formats::Depth::lines, survey, why)) {
    r.items = survey.items;
    r.unit = formats::unit_of(output.kind);
    r.whole = survey.whole();
    if (survey.damage) r.damage = formats::describe(*survey.damage);
  } else {
    // With no survey, the reason stands as the damage, and items, unit and whole keep their
    // defaults.
    r.damage = why;
  }
  if (std::optional<std::string> h = hash_of_file(output.name)) r.hash = *h;
  // Which file it was, when it stayed the one file through all the reading.
  struct stat after {};
  if (there && ::stat(output.name.c_str(), &after) == 0 &&
      catalogue::identity_of(after) == catalogue::identity_of(st))
    r.identity = catalogue::identity_of(st);
  return r;
}

std::optional<std::string> hash_of_file(const std::filesystem::path& path) {
  std::string why;
  const program::File f = formats::open_stream(path, why);  // regular files only
  if (!f) return std::nullopt;
  const int fd = ::fileno(f.get());
  XXH3_state_t* state = XXH3_createState();
  XXH3_128bits_reset(state);
  constexpr std::size_t block = 1 << 20;
  auto buffer = std::make_unique<char[]>(block);
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.get(), block);
    if (n > 0) {
      XXH3_128bits_update(state, buffer.get(), static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // A read interrupted by a signal is tried again. Another error gives up the hash altogether,
      // since the digest of a part would look like that of a whole file.
      ok = false;
      break;
    }
  }
  const XXH128_hash_t h = XXH3_128bits_digest(state);
  XXH3_freeState(state);
  if (!ok) return std::nullopt;
  return hash_text(h);
}

}  // namespace run
