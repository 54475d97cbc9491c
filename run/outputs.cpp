#include "run/outputs.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <xxh_x86dispatch.h>  // XXH3 with the widest vector unit of the processor it runs on
#include <xxhash.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>

#include "formats/layout.hpp"
#include "formats/map.hpp"
#include "formats/mask.hpp"
#include "formats/programs.hpp"
#include "formats/reader.hpp"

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
  b.existed = ::stat(name.c_str(), &b.st) == 0;
  return b;
}

bool written(const Before& before, const std::string& name) {
  struct stat now {};
  if (::stat(name.c_str(), &now) != 0) return false;
  if (!before.existed) return true;
  const auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
  return now.st_dev != before.st.st_dev || now.st_ino != before.st.st_ino || now.st_size != before.st.st_size ||
         !same(now.st_mtim, before.st.st_mtim) || !same(now.st_ctim, before.st.st_ctim);
}

catalogue::FileRecord describe(const ProgramFile& output) {
  using formats::Kind;
  catalogue::FileRecord r;
  r.name = output.name;
  r.kind = formats::kind_name(output.kind);
  struct stat st {};
  const bool there = ::stat(output.name.c_str(), &st) == 0;
  if (there) r.size = st.st_size;
  if (output.kind == Kind::map) {
    auto map = std::make_unique<formats::MapFile>();
    std::string why;
    if (formats::read_map(output.name, *map, why)) {
      r.items = map->values_read;
      r.unit = "values";
      r.whole = !map->damage;
      if (map->damage) r.damage = formats::describe(*map->damage);
    } else {
      r.damage = why;
    }
  } else if (output.kind == Kind::mask) {
    auto mask = std::make_unique<formats::MaskFile>();
    std::string why;
    if (formats::read_mask(output.name, *mask, why)) {
      r.items = mask->pixels;
      r.unit = "pixels";
      r.whole = !mask->damage;
      if (mask->damage) r.damage = formats::describe(*mask->damage);
    } else {
      r.damage = why;
    }
  } else {
    formats::FrameReader reader(output.kind);
    if (reader.open(output.name)) {
      formats::FrameReader::Result result;
      const bool text = output.kind == Kind::text || output.kind == Kind::burst_text;
      // Binary frames hold any bytes: only their number and a frame cut short matter, which
      // the reader tells without reading them. Text frames are read line by line.
      if (!text) reader.skip_to(LLONG_MAX);
      while ((result = reader.next()) == formats::FrameReader::frame) {
      }
      const bool burst = formats::frames_per_event(output.kind) > 1;
      r.items = burst ? reader.events() : reader.frames();
      r.unit = burst ? "events" : "frames";
      r.whole = result == formats::FrameReader::end;
      if (result != formats::FrameReader::end) r.damage = formats::describe(reader.damage());
    } else {
      r.damage = reader.why();
    }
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
