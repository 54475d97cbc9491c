/*
 * Decodes frame, map and mask files into numbers and describes the first place where one breaks
 * its format. File access goes through open_input. Text frames and masks then pass line by line
 * through LineReader and parse_hex_line, while binary frames and maps are read as raw bytes and
 * assembled from little-endian order. FrameReader picks the path from its Kind and widens both
 * encodings into the same 32-bit sample buffer. Its frame and byte counters advance only after a
 * whole binary frame or text frame succeeds, so a failure can be located from them. A reader must
 * be opened before next() is called, and skip_to() belongs directly after open().
 */
#include "tools/framefile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "stream/encode.hpp"

namespace tools {

namespace {

// Two of every ten slots are stored: 84480 / 10 * 2 = 16896 samples, so 33792 bytes at 16 bits
// each. The assertions tie both frame sizes to the encoder, so a change of layout there stops the
// build here.
constexpr int sparse_samples = stream::frame_size / 10 * 2;
static_assert(std::size_t{2} * sparse_samples == stream::sparse::frame_bytes);
static_assert(std::size_t{2} * stream::frame_size == stream::dense::frame_bytes);
// Also the limit on line length: LineReader cannot hand out a line that does not fit into one
// block.
constexpr std::size_t block_size = std::size_t{1} << 20;
constexpr std::string_view marker_line = "marker";
constexpr std::string_view event_line = "cccccccccc";

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// True for NAME<digits>.dro, at least one digit.
bool numbered_dro(std::string_view name, std::string_view stem) {
  // The 4 is the length of ".dro". "rms.dro" has 7 characters, which is not more than 3 + 4, so it
  // is refused. This test also keeps the length of the digits below from wrapping around.
  if (name.size() <= stem.size() + 4 || name.substr(0, stem.size()) != stem || !ends_with(name, ".dro"))
    return false;
  const std::string_view digits = name.substr(stem.size(), name.size() - stem.size() - 4);
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view view(const LineReader::Line& line) { return {line.text, line.size}; }

// Describes a line that is not what was expected, for messages.
std::string found(const LineReader::Line& line) {
  // An overlong line is described by its length alone, since its text is only the part that fitted
  // into the block.
  if (line.too_long) return "a line longer than 1 MiB";
  std::string text(1, '"');
  text.append(quote(view(line))).push_back('"');
  if (!line.ended) text.append(" without a line end (the file ends inside the line)");
  return text;
}

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// What a file that is neither regular nor a directory is, for messages.
const char* file_type(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

}  // namespace

std::FILE* open_input(const std::filesystem::path& path, std::string& why) {
  // O_NONBLOCK: opening a FIFO that no one writes would otherwise wait for ever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    why = std::strerror(errno);
    return nullptr;
  }
  struct stat st {};
  const bool known = ::fstat(fd, &st) == 0;
  // The check is made on the open descriptor, not on the path, so it applies to the very file that
  // will be read even if the path is replaced meanwhile.
  if (!known || !S_ISREG(st.st_mode)) {
    // The reason is taken before close(), which may change errno.
    why = !known                ? std::strerror(errno)
          : S_ISDIR(st.st_mode) ? std::strerror(EISDIR)
                                : std::string(file_type(st.st_mode)) + ", not a regular file";
    ::close(fd);
    return nullptr;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // On success the stream owns the descriptor and fclose() releases both; only when fdopen() fails
  // must the descriptor be closed here.
  std::FILE* file = ::fdopen(fd, "rb");
  if (file == nullptr) {
    why = std::strerror(errno);
    ::close(fd);
  }
  return file;
}

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::text:
      return "text";
    case Kind::sparse:
      return "sparse";
    case Kind::dense:
      return "dense";
    case Kind::burst_text:
      return "burst-text";
    case Kind::burst_sparse:
      return "burst-sparse";
    case Kind::noise_scan:
      return "noise-scan";
    case Kind::map:
      return "map";
    case Kind::mask:
      return "mask";
  }
  // Reached only by a value that is none of the enumerators.
  return "?";
}

std::optional<Kind> kind_from_option(std::string_view name) {
  // A new kind must be added to this list as well as to kind_name; otherwise its spelling is not
  // accepted as an option.
  for (Kind k : {Kind::text, Kind::sparse, Kind::dense, Kind::burst_text, Kind::burst_sparse,
                 Kind::noise_scan, Kind::map, Kind::mask})
    if (name == kind_name(k)) return k;
  return std::nullopt;
}

std::optional<Kind> kind_from_name(std::string_view name) {
  if (ends_with(name, ".txt")) {
    if (contains(name, "_raw_") || contains(name, "_cds_")) return Kind::text;
  } else if (ends_with(name, ".bin")) {
    // The dense test has to come first: a name with "_raw_d_" also contains "_raw_" and would
    // otherwise be taken for sparse.
    if (contains(name, "_raw_d_") || contains(name, "_cds_d_")) return Kind::dense;
    if (contains(name, "_raw_") || contains(name, "_cds_")) return Kind::sparse;
  } else if (name == "hot.dro") {
    return Kind::mask;
  } else if (numbered_dro(name, "hotpixel")) {
    return Kind::noise_scan;
  } else if (numbered_dro(name, "rms")) {
    return Kind::map;
  }
  return std::nullopt;
}

std::optional<Kind> guess_kind(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const std::optional<Kind> kind = kind_from_name(name);
  // An empty optional also differs from Kind::text, so unknown names return here too, as do
  // "_cds_" text files, without the file being opened.
  if (kind != Kind::text || !contains(name, "_raw_")) return kind;
  // Raw text comes from the continuous recorders or from burst_window_text; only the latter
  // begins its file with an event separator.
  char first[12] = {};
  std::string ignored;  // the reader that opens the file next reports it
  if (std::FILE* f = open_input(path, ignored)) {
    // Reads 11 bytes, the ten letters and the line feed. A shorter file, or one that cannot be
    // opened, keeps the kind its name gave.
    const std::size_t n = std::fread(first, 1, sizeof first - 1, f);
    std::fclose(f);
    if (n == 11 && std::string_view(first, 11) == "cccccccccc\n") return Kind::burst_text;
  }
  return kind;
}

bool holds_frames(Kind kind) { return kind != Kind::map && kind != Kind::mask; }

int samples_per_frame(Kind kind) {
  return kind == Kind::sparse || kind == Kind::burst_sparse ? sparse_samples : stream::frame_size;
}

int frames_per_event(Kind kind) { return kind == Kind::burst_text || kind == Kind::burst_sparse ? 5 : 1; }

// ---- statistics

void Stats::add(double x) {
  // The first value must set both limits; compared with the initial zeros, a set of only positive
  // values would report a minimum of 0.
  if (count == 0) {
    min = max = x;
  } else {
    min = std::min(min, x);
    max = std::max(max, x);
  }
  ++count;
  sum += x;
  // The deviation from the old mean times the deviation from the new one is the growth of m2, so
  // delta must be taken before mean changes. Adding 2 and then 4: delta is 2, the mean becomes 3,
  // m2 grows by 2 * 1 = 2, and rms() gives sqrt(2 / 2) = 1.
  const double delta = x - mean;
  mean = static_cast<double>(sum / static_cast<long double>(count));
  m2 += delta * (x - mean);
}

void Stats::merge(const Stats& other) {
  if (other.count == 0) return;
  // An empty set has placeholder zeros as its limits, so it is replaced as a whole; the
  // comparisons further down would mix those zeros in.
  if (count == 0) {
    *this = other;
    return;
  }
  const double n = static_cast<double>(count), m = static_cast<double>(other.count);
  const double delta = other.mean - mean;
  // The last term accounts for the distance between the two means. Merging {2} with {4} gives 2 *
  // 2 * 1 * 1 / 2 = 2, the same m2 as adding both values singly. It needs the counts and means
  // from before the merge, hence the copies above.
  m2 += other.m2 + delta * delta * n * m / (n + m);
  count += other.count;
  sum += other.sum;
  mean = static_cast<double>(sum / static_cast<long double>(count));
  min = std::min(min, other.min);
  max = std::max(max, other.max);
}

double Stats::rms() const { return count > 0 ? std::sqrt(m2 / static_cast<double>(count)) : 0.0; }

Stats stats_of(std::span<const std::int32_t> samples) {
  Stats s;
  if (samples.empty()) return s;
  // An integer sum has no rounding, and 84480 samples of 32 bits stay far below the 64-bit limit.
  std::int64_t sum = 0;
  std::int32_t lo = samples[0], hi = samples[0];
  for (std::int32_t x : samples) {
    sum += x;
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  s.count = static_cast<long long>(samples.size());
  s.sum = static_cast<long double>(sum);
  s.mean = static_cast<double>(s.sum / static_cast<long double>(s.count));
  double m2 = 0;
  // A second pass is needed because the deviations are taken from the final mean.
  for (std::int32_t x : samples) {
    const double d = x - s.mean;
    m2 += d * d;
  }
  s.m2 = m2;
  s.min = lo;
  s.max = hi;
  return s;
}

// ---- text lines

std::optional<std::int32_t> parse_hex_line(std::string_view line) {
  // The length is fixed at exactly 10, so the loop reads no index past the end and eight digits of
  // 4 bits fill the 32-bit value without losing any.
  if (line.size() != 10 || line[0] != '0' || line[1] != 'x') return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = 2; i < 10; ++i) {
    const char c = line[i];
    std::uint32_t digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    else
      return std::nullopt;
    value = value << 4 | digit;
  }
  // The bit pattern is kept and only its reading changes: "0x0000ffff" gives 65535, "0xffffffff"
  // gives -1.
  return static_cast<std::int32_t>(value);
}

std::string quote(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size() && i < 24; ++i) {
    // Unsigned, so that a byte of 0x80 or more yields a table index from 0 to 15 below instead of
    // a negative one.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The quotation mark and the backslash are escaped too, so the text cannot be confused with
    // the quotes that found() puts around it or with an escape. A tab becomes \x09.
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      static const char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  if (text.size() > 24) out += "...";
  return out;
}

LineReader::LineReader() : block_(block_size) {}

LineReader::~LineReader() {
  if (file_) std::fclose(file_);
}

// The reader can be reused: the earlier file is closed and the counters start again, while the
// block is kept. After a failed open file_ is null, and next() returns nothing.
bool LineReader::open(const std::filesystem::path& path) {
  if (file_) std::fclose(file_);
  file_ = open_input(path, why_);
  begin_ = end_ = 0;
  eof_ = failed_ = false;
  line_ = line_offset_ = offset_ = 0;
  return file_ != nullptr;
}

// Moves the unread rest to the front of the block and reads behind it. False when nothing new
// came in.
bool LineReader::fill() {
  if (eof_ || !file_) return false;
  // Moving the rest overwrites the bytes of lines handed out before, so a Line is valid only until
  // the following call of next(). The two ranges can overlap, hence memmove.
  if (begin_ > 0) {
    std::memmove(block_.data(), block_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // The block is full of one line without a line feed. This returns false without setting eof_,
  // and next() recognises the case by the size of the rest.
  if (end_ == block_.size()) return false;
  const std::size_t n = std::fread(block_.data() + end_, 1, block_.size() - end_, file_);
  end_ += n;
  // A count of zero means either the end of the file or an error; only ferror() tells them apart.
  if (n == 0) {
    eof_ = true;
    failed_ = std::ferror(file_) != 0;
    if (failed_) why_ = std::strerror(errno);
  }
  return n > 0;
}

std::optional<LineReader::Line> LineReader::next() {
  std::size_t searched = begin_;
  for (;;) {
    const void* lf = std::memchr(block_.data() + searched, '\n', end_ - searched);
    if (lf) {
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(lf) - block_.data());
      Line line{block_.data() + begin_, at - begin_, true, false};
      line_offset_ = offset_;
      // The line feed is counted in the offset although it is not part of the line's size.
      offset_ += static_cast<long long>(at + 1 - begin_);
      ++line_;
      begin_ = at + 1;
      return line;
    }
    // Remembered as a distance from begin_, because fill() may move the data. After it, the search
    // resumes behind the bytes already searched, so a long line is not scanned again from its
    // start at each refill.
    const std::size_t pending = end_ - begin_;
    if (!fill()) {
      if (end_ == begin_) return std::nullopt;
      // The rest of the file (or of an overlong line) without a line feed.
      Line line{block_.data() + begin_, end_ - begin_, false, end_ - begin_ == block_.size()};
      line_offset_ = offset_;
      offset_ += static_cast<long long>(end_ - begin_);
      ++line_;
      begin_ = end_;
      // Setting eof_ makes fill() refuse further reads, so the call after this one returns
      // nothing.
      if (line.too_long) eof_ = true;  // the reader cannot resynchronise inside such a line
      return line;
    }
    searched = begin_ + pending;
  }
}

// ---- frame files

FrameReader::FrameReader(Kind kind)
    : kind_(kind), samples_(static_cast<std::size_t>(samples_per_frame(kind))) {
  // Only the binary kinds need a byte buffer, of 2 bytes per sample; its size doubles as the frame
  // size in skip_to() and next_binary().
  if (kind != Kind::text && kind != Kind::burst_text) bytes_.resize(2 * samples_.size());
}

FrameReader::~FrameReader() {
  if (file_) std::fclose(file_);
}

bool FrameReader::open(const std::filesystem::path& path) {
  frames_ = offset_ = 0;
  stopped_ = false;
  damage_ = Damage{};
  if (kind_ == Kind::text || kind_ == Kind::burst_text) {
    const bool opened = lines_.open(path);
    why_ = lines_.why();
    return opened;
  }
  if (file_) std::fclose(file_);
  file_ = open_input(path, why_);
  return file_ != nullptr;
}

void FrameReader::skip_to(long long k) {
  if (kind_ == Kind::text || kind_ == Kind::burst_text || !file_) {
    // Text frames have no fixed size: read through them (a damaged one stops the reader).
    while (frames_ < k && next() == frame) {
    }
    return;
  }
  struct stat st {};
  if (::fstat(::fileno(file_), &st) != 0) return;  // read through from the start instead
  const auto frame_bytes = static_cast<long long>(bytes_.size());
  // Whole frames only, so a cut-off tail is left for next() to report. A dense file of 400000
  // bytes holds 2 frames of 168960; skip_to(5) stops at frame 2, and the next read finds the
  // remaining 62080 bytes.
  const long long target = std::min(std::max(k, 0LL), static_cast<long long>(st.st_size) / frame_bytes);
  if (::fseeko(file_, static_cast<off_t>(target * frame_bytes), SEEK_SET) != 0) return;
  // Both counters must follow the seek, since damage positions and the place within an event are
  // worked out from them.
  frames_ = target;
  offset_ = target * frame_bytes;
}

FrameReader::Result FrameReader::fail(long long line, long long byte, std::string what) {
  stopped_ = true;
  // frames_ counts completed frames, so it is also the index of the one that failed. In a burst
  // file, frame 7 lies in event 7 / 5 = 1.
  damage_.frame = frames_;
  damage_.event = frames_per_event(kind_) > 1 ? frames_ / frames_per_event(kind_) : -1;
  damage_.line = line;
  damage_.byte = byte;
  damage_.what = std::move(what);
  return damaged;
}

FrameReader::Result FrameReader::next() {
  // The outcome is final until the file is opened again. An empty description marks a normal end,
  // so fail() must be given a non-empty text.
  if (stopped_) return damage_.what.empty() ? end : damaged;
  const Result r = kind_ == Kind::text || kind_ == Kind::burst_text ? next_text() : next_binary();
  if (r == end) stopped_ = true;
  return r;
}

// Checks the line structure while storing samples directly into samples_. After damage inside a
// frame, the buffer therefore holds the slots read so far followed by those of the frame before.
FrameReader::Result FrameReader::next_text() {
  const bool burst = kind_ == Kind::burst_text;
  const int in_event = static_cast<int>(frames_ % 5);
  auto ends_early = [&](std::string what) {
    // No line was handed out, so the position is that of the line that should have come: one past
    // the last number, at the offset just after the last line.
    return fail(lines_.line_number() + 1, lines_.offset(), std::move(what));
  };
  auto read_error = [&] {
    return fail(lines_.line_number() + 1, lines_.offset(), "read error: " + lines_.why());
  };

  std::optional<LineReader::Line> line = lines_.next();
  if (burst && in_event == 0) {
    // Between events the end of the file is normal; once a separator has been read, all five
    // frames must follow.
    if (!line) return lines_.failed() ? read_error() : end;
    if (!line->ended || view(*line) != event_line)
      return fail(lines_.line_number(), lines_.line_offset(),
                  "expected \"cccccccccc\" ahead of the event, found " + found(*line));
    line = lines_.next();
  }
  if (!line) {
    if (lines_.failed()) return read_error();
    // Without events, a file may end wherever a marker is due.
    if (!burst) return end;
    return ends_early("the file ends after " + std::to_string(in_event) + " of the event's 5 frames");
  }
  if (!line->ended || view(*line) != marker_line) {
    // A separator in place of a marker means the event is short, which gets its own message.
    if (burst && line->ended && view(*line) == event_line)
      return fail(lines_.line_number(), lines_.line_offset(),
                  "the event ends after " + std::to_string(in_event) + " of its 5 frames");
    return fail(lines_.line_number(), lines_.line_offset(), "expected \"marker\", found " + found(*line));
  }
  for (int slot = 0; slot < stream::frame_size; ++slot) {
    line = lines_.next();
    if (!line) {
      if (lines_.failed()) return read_error();
      return ends_early("the file ends after " + std::to_string(slot) + " of the frame's 84480 sample lines");
    }
    // A line cut off by the end of the file is refused even if its ten characters are valid.
    const std::optional<std::int32_t> sample = line->ended ? parse_hex_line(view(*line)) : std::nullopt;
    if (!sample)
      return fail(lines_.line_number(), lines_.line_offset(),
                  "slot " + std::to_string(slot) + ": expected \"0x\" and 8 lower-case hex digits, found " +
                      found(*line));
    samples_[static_cast<std::size_t>(slot)] = *sample;
  }
  ++frames_;
  return frame;
}

FrameReader::Result FrameReader::next_binary() {
  const std::size_t n = std::fread(bytes_.data(), 1, bytes_.size(), file_);
  // A short count can come from an error as well as from the end of the file, so the error is
  // ruled out before the frame is called cut short.
  if (n < bytes_.size() && std::ferror(file_))
    return fail(0, offset_ + static_cast<long long>(n), std::string("read error: ") + std::strerror(errno));
  if (n == 0) {
    // The end falls on a frame boundary, but a burst file must also stop after a multiple of 5
    // frames: 7 frames leave 2 in an unfinished event.
    const int in_event = static_cast<int>(frames_ % 5);
    if (kind_ == Kind::burst_sparse && in_event != 0)
      return fail(0, offset_, "the file ends after " + std::to_string(in_event) + " of the event's 5 frames");
    return end;
  }
  if (n < bytes_.size())
    return fail(0, offset_,
                "the frame is cut short: the file ends at byte " +
                    std::to_string(offset_ + static_cast<long long>(n)) + ", " + std::to_string(n) +
                    " of the frame's " + std::to_string(bytes_.size()) + " bytes");
  // The step through int16_t extends the sign: bytes ff ff become -1, not 65535. samples_ is
  // written only once the whole frame has arrived.
  for (std::size_t k = 0; k < samples_.size(); ++k)
    samples_[k] = static_cast<std::int16_t>(le16(&bytes_[2 * k]));
  offset_ += static_cast<long long>(n);
  ++frames_;
  return frame;
}

// ---- noise maps and masks

bool read_map(const std::filesystem::path& path, MapFile& map, std::string& why) {
  std::FILE* f = open_input(path, why);
  if (!f) return false;
  constexpr std::size_t map_bytes = 4 * static_cast<std::size_t>(stream::frame_size);
  struct stat st {};
  const bool sized = ::fstat(::fileno(f), &st) == 0;
  std::vector<unsigned char> bytes(map_bytes);
  const std::size_t n = std::fread(bytes.data(), 1, bytes.size(), f);
  const bool error = std::ferror(f) != 0 || !sized;
  // Kept because fclose() may overwrite errno before the message is made.
  const int saved = errno;
  std::fclose(f);
  if (error) {
    why = std::strerror(saved);
    return false;
  }
  map.values.fill(0.0f);
  // Rounds down, so a file of 10 bytes gives 2 values; the other 2 bytes only show in the damage
  // offset.
  map.values_read = static_cast<long long>(n / 4);
  for (long long p = 0; p < map.values_read; ++p) {
    const unsigned char* b = &bytes[static_cast<std::size_t>(4 * p)];
    // Built from single bytes, so the result does not depend on the byte order of the machine;
    // memcpy then takes the bits over as a float without converting the number.
    const std::uint32_t bits = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
                               static_cast<std::uint32_t>(b[2]) << 16 |
                               static_cast<std::uint32_t>(b[3]) << 24;
    float value;
    std::memcpy(&value, &bits, sizeof value);
    map.values[static_cast<std::size_t>(p)] = value;
  }
  // What lies beyond the map is counted from the size: a sparse file of a terabyte is no slower.
  map.extra_bytes = n == map_bytes && st.st_size > static_cast<off_t>(map_bytes)
                        ? static_cast<long long>(st.st_size) - static_cast<long long>(map_bytes)
                        : 0;
  map.damage.reset();
  if (n < map_bytes) {
    Damage d;
    d.byte = static_cast<long long>(n);
    d.what = "the map is cut short: the file ends at byte " + std::to_string(n) + ", after " +
             std::to_string(map.values_read) + " of 84480 values (337920 bytes)";
    map.damage = std::move(d);
  }
  // A short map also returns true, so callers must look at damage as well as at the result.
  return true;
}

// A malformed mask returns true with damage set and keeps the words accepted before it; false is
// for files that cannot be opened or read. An empty file is a valid mask without pixels.
bool read_mask(const std::filesystem::path& path, MaskFile& mask, std::string& why) {
  LineReader lines;
  if (!lines.open(path)) {
    why = lines.why();
    return false;
  }
  mask.flags.fill(0);
  mask.pixels = 0;
  mask.channel = {};
  mask.damage.reset();
  // Below every index, so that pixel 0 is accepted first.
  long long previous = -1;
  auto fail = [&](std::string what) {
    Damage d;
    d.line = lines.line_number();
    d.byte = lines.line_offset();
    d.what = std::move(what);
    mask.damage = std::move(d);
  };
  while (std::optional<LineReader::Line> line = lines.next()) {
    const std::optional<std::int32_t> value = line->ended ? parse_hex_line(view(*line)) : std::nullopt;
    if (!value) {
      fail("expected \"0x\" and 8 lower-case hex digits, found " + found(*line));
      return true;
    }
    // Unsigned, so the shift fills with zeros. "0x00000105" splits into pixel 1 and flags 5, which
    // is channels 0 and 2.
    const std::uint32_t word = static_cast<std::uint32_t>(*value);
    const long long pixel = word >> 8;
    const std::uint8_t flags = word & 7u;
    // Bits 3 to 7 must be zero, and the limit on the pixel keeps the index into flags in range.
    if ((word & 0xf8u) != 0 || pixel >= stream::frame_size) {
      fail("mask word \"" + quote(view(*line)) +
           "\" has bits set outside the pixel index and the channel flags");
      return true;
    }
    if (flags == 0) {
      fail("mask word \"" + quote(view(*line)) + "\" flags no channel");
      return true;
    }
    // Equality is refused too, so a pixel cannot appear twice and be counted twice.
    if (pixel <= previous) {
      fail("pixel " + std::to_string(pixel) + " after pixel " + std::to_string(previous) +
           ": the lines are not in ascending pixel order");
      return true;
    }
    previous = pixel;
    mask.flags[static_cast<std::size_t>(pixel)] = flags;
    ++mask.pixels;
    for (int c = 0; c < 3; ++c)
      if (flags & (4 >> c)) ++mask.channel[static_cast<std::size_t>(c)];
  }
  // The loop ends in the same way for the end of the file and for a read error, so the two are
  // separated here.
  if (lines.failed()) {
    why = lines.why();
    return false;
  }
  return true;
}

}  // namespace tools
