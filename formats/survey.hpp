// What a file of the toolkit holds and whether it is whole, and where not: one survey that
// frame_info, daq_run's record of a run's files and the monitor's listing each take at the cost
// they can afford.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "formats/kinds.hpp"
#include "formats/map.hpp"
#include "formats/mask.hpp"
#include "formats/reader.hpp"

namespace formats {

// How far a survey reads.
enum class Depth {
  frames,  // every frame read and checked, each handed to the survey's visitor
  // Text frames read and checked line by line; binary frames hold any bytes, so only their
  // number and a frame cut short matter, which the reader tells without reading them.
  lines,
};

// What a file holds.
struct Survey {
  Kind kind = Kind::dense;
  long long size = 0;    // bytes, when it was opened (a glance: as given)
  long long items = 0;   // whole items (unit_of(kind)) before any damage
  long long frames = 0;  // frame kinds: whole frames (in burst files those of a cut event too)
  // Where it departs from its format; a file that changed while it was read says so here too.
  std::optional<Damage> damage;
  std::string change;  // how it changed while it was read; empty when it did not
  // A glance: the file ends inside an item (a frame, an event, a mask line) or before the end of
  // a map, tail bytes into it. A reading tells this as damage.
  bool cut_short = false;
  long long tail = 0;
  // Maps and masks read at a depth: what they hold.
  std::unique_ptr<MapFile> map;
  std::unique_ptr<MaskFile> mask;

  bool whole() const { return !damage && !cut_short; }
};

// What the items of a file of kind are: "frames", "events" (burst kinds), "values" (maps),
// "pixels" (masks: their well-formed lines).
const char* unit_of(Kind kind);

// Whole items before frame k of a file of a frame-holding kind (the events before the event that
// holds it, in burst files): what a reading from the start counts when frame k is damaged.
long long items_before(Kind kind, long long k);

// Called for each frame that a survey of Depth::frames reads, with the reader holding it.
using FrameVisitor = std::function<void(const FrameReader& reader)>;

// Surveys the file at path (a regular file) as kind, reading it to the end at depth (maps and
// masks are read whole at either). False, with why, when it cannot be read at all.
bool survey(const std::filesystem::path& path, Kind kind, Depth depth, Survey& out, std::string& why,
            const FrameVisitor& visit = {});

// A glance at a file of kind that holds size bytes: its whole items by the size, and whether it
// ends inside one. With fd, open on a text file, also where its first hole breaks it, or else
// whether the lines that open its first and its last whole frame are right (the items then
// those before the damage). Costs the same for a file of any size.
Survey glance(Kind kind, long long size, int fd = -1);

}  // namespace formats
