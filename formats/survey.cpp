#include "formats/survey.hpp"

#include <algorithm>
#include <climits>

#include "formats/layout.hpp"

namespace formats {

namespace {

bool is_text(Kind kind) { return kind == Kind::text || kind == Kind::burst_text; }

// The whole items of out before damage at frame k.
void clamp_to(Survey& out, long long k) {
  out.items = std::min(out.items, items_before(out.kind, k));
  out.frames = std::min(out.frames, out.items * frames_per_event(out.kind));
}

bool survey_frames(const std::filesystem::path& path, Depth depth, Survey& out, std::string& why,
                   const FrameVisitor& visit) {
  FrameReader reader(out.kind);
  if (!reader.open(path)) {
    why = reader.why();
    return false;
  }
  out.size = reader.source().size();
  if (depth == Depth::lines && !is_text(out.kind)) reader.skip_to(LLONG_MAX);
  FrameReader::Result r;
  while ((r = reader.next()) == FrameReader::frame)
    if (depth == Depth::frames && visit) visit(reader);
  out.frames = reader.frames();
  out.items = frames_per_event(out.kind) > 1 ? reader.events() : reader.frames();
  if (r != FrameReader::end) out.damage = reader.damage();
  out.change = reader.source().change();
  return true;
}

// A map or a mask read whole into held, with read; its items are those it counts.
template <class Contents>
bool read_whole(const std::filesystem::path& path,
                bool (*read)(const std::filesystem::path&, Contents&, std::string&),
                long long Contents::*items, std::unique_ptr<Contents>& held, Survey& out, std::string& why) {
  auto contents = std::make_unique<Contents>();
  if (!read(path, *contents, why)) return false;
  out.size = contents->source.size();
  out.items = (*contents).*items;
  out.damage = contents->damage;
  out.change = contents->source.change();
  held = std::move(contents);
  return true;
}

}  // namespace

const char* unit_of(Kind kind) {
  if (kind == Kind::map) return "values";
  if (kind == Kind::mask) return "pixels";
  return frames_per_event(kind) > 1 ? "events" : "frames";
}

long long items_before(Kind kind, long long k) { return k / frames_per_event(kind); }

bool survey(const std::filesystem::path& path, Kind kind, Depth depth, Survey& out, std::string& why,
            const FrameVisitor& visit) {
  out = Survey{};
  out.kind = kind;
  if (kind == Kind::map) return read_whole(path, read_map, &MapFile::values_read, out.map, out, why);
  if (kind == Kind::mask) return read_whole(path, read_mask, &MaskFile::pixels, out.mask, out, why);
  return survey_frames(path, depth, out, why, visit);
}

Survey glance(Kind kind, long long size, int fd) {
  Survey out;
  out.kind = kind;
  out.size = size;
  if (kind == Kind::map) {
    const long long bytes = static_cast<long long>(map_bytes);
    out.items = std::min(size, bytes) / 4;
    out.cut_short = size < bytes;
    if (out.cut_short) out.tail = size;
    return out;
  }
  if (kind == Kind::mask) {
    const long long line = static_cast<long long>(hex_line_bytes);
    out.items = size / line;
    out.tail = size % line;
    out.cut_short = out.tail != 0;
    return out;
  }
  const long long per_event = static_cast<long long>(event_bytes(kind));
  out.items = size / per_event;
  out.frames = out.items * frames_per_event(kind);
  out.tail = size % per_event;
  out.cut_short = out.tail != 0;
  if (fd < 0 || !is_text(kind)) return out;
  // A hole (a file made longer without writing) reads as NUL bytes, which break the frame where
  // they begin, whatever lies at the end; else the separators of the first and the last whole
  // frame show whether the frames line up.
  Damage damage;
  if (std::optional<Damage> hole = hole_damage(fd, kind, size)) {
    damage = std::move(*hole);
  } else if (out.frames == 0 || (check_separators(fd, kind, 0, damage) &&
                                 (out.frames == 1 || check_separators(fd, kind, out.frames - 1, damage)))) {
    return out;
  }
  if (damage.frame) clamp_to(out, *damage.frame);
  out.damage = std::move(damage);
  return out;
}

}  // namespace formats
