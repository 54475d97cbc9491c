/*
 * Reads frame files, text and binary, and tells damage in a file from a change made to it during
 * the reading. LineReader cuts a text file into lines inside one block; FrameReader builds frames
 * from those lines or from fixed-size binary reads. Source remembers the file at opening and
 * compares it when the reading stops: first through the descriptor, then, once the file is closed,
 * by its name. A change found there outranks any damage. The functions at the end work on a bare
 * descriptor and a frame number instead of a running reader.
 */
#include "formats/reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "formats/layout.hpp"

namespace formats {

namespace {

// Also the limit on a line: one that fills the whole block without a line feed is handed out as
// too long.
constexpr std::size_t block_size = std::size_t{1} << 20;
// The last character is left off because a Line's text stops before its line feed.
constexpr std::string_view marker_line = text::marker.substr(0, text::marker.size() - 1);
constexpr std::string_view event_line = burst_text::separator.substr(0, burst_text::separator.size() - 1);

std::string_view view(const LineReader::Line& line) { return {line.text, line.size}; }

}  // namespace

std::string found(const LineReader::Line& line) {
  // Tested first because such a line has no line end either, yet the file need not end inside it.
  if (line.too_long) return "a line longer than 1 MiB";
  std::string text(1, '"');
  text.append(quote(view(line))).push_back('"');
  if (!line.ended) text.append(" without a line end (the file ends inside the line)");
  return text;
}

program::File open_stream(const std::filesystem::path& path, std::string& why) {
  struct stat status {};
  return open_stream(path, why, status);
}

program::File open_stream(const std::filesystem::path& path, std::string& why, struct stat& status) {
  program::Input in = program::open_input(path.c_str());
  // Copied before the test for failure, so the caller gets the status whether or not the opening
  // succeeded.
  status = in.status;
  if (!in) {
    why = in.fault != program::Input::Fault::kind ? std::strerror(in.error)
          : in.is_directory()                     ? std::strerror(EISDIR)
                              : std::string(program::file_type(in.status.st_mode)) + ", not a regular file";
    return {};
  }
  program::File file(std::move(in.fd), "rb");
  if (!file) why = std::strerror(errno);
  return file;
}

std::string describe(const Damage& d) {
  std::string words;
  if (d.event) words += "event " + std::to_string(*d.event) + ", ";
  if (d.frame) words += "frame " + std::to_string(*d.frame) + ", ";
  words += d.line > 0 ? "line " + std::to_string(d.line) + " (byte " + std::to_string(d.byte) + ")"
                      : "byte " + std::to_string(d.byte);
  return words + ": " + d.what;
}

std::string quote(std::string_view text) {
  std::string out;
  // The limit counts input bytes, not output: 24 unprintable bytes give 96 characters and then the
  // dots. A tab, 0x09, becomes \x09 from its high and low four bits, and quotes and backslashes
  // are escaped alike, so the quoted text stays unambiguous.
  for (std::size_t i = 0; i < text.size() && i < 24; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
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

// ---- whether a file stayed the file it was

namespace {

constexpr long long ends_bytes = 4096;

// Reads exactly n bytes at offset; false when fewer are there (the file changed meanwhile).
bool read_at(int fd, char* to, long long n, long long offset) {
  while (n > 0) {
    // pread leaves the descriptor's position alone, so a stream over the same descriptor goes on
    // reading where it was. It may return less than asked, hence the loop.
    const ssize_t got = ::pread(fd, to, static_cast<std::size_t>(n), offset);
    if (got < 0 && errno == EINTR) continue;
    // Zero is the end of the file. An n of 0 does not get here and succeeds, which lets empty
    // files through.
    if (got <= 0) return false;
    to += got;
    n -= got;
    offset += got;
  }
  return true;
}

std::string now_smaller(long long now, long long then) {
  return std::string(now == 0 ? "it was emptied" : "it was cut") + ": it is now " + std::to_string(now) +
         " bytes, " + std::to_string(then) + " when it was opened";
}

}  // namespace

void Source::take(int fd, const struct stat& status, const std::filesystem::path& path) {
  opened_ = status;
  path_ = path;
  change_.clear();
  size_now_ = size();
  // The bytes it begins and ends with, which a file written anew under the name changes.
  const long long head = std::min(size(), ends_bytes);
  // The tail begins no earlier than the head ends: 5000 bytes give a head of 4096 and a tail of
  // 904, 10000 bytes give two ends of 4096, and up to 4096 bytes leave the tail empty.
  const long long tail = std::min(size() - head, ends_bytes);
  head_.resize(static_cast<std::size_t>(head));
  tail_.resize(static_cast<std::size_t>(tail));
  if (!read_at(fd, head_.data(), head, 0) || !read_at(fd, tail_.data(), tail, size() - tail)) shrank(fd);
}

// The first change found is the one told; later checks cannot overwrite it.
void Source::set(std::string change) {
  if (change_.empty()) change_ = std::move(change);
}

// For a read that came up short. The size is looked at again just to choose the words: whatever it
// is now, a change is recorded, which is what callers that return an ordinary end rely on.
void Source::shrank(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return set(std::string("it cannot be looked at: ") + std::strerror(errno));
  size_now_ = static_cast<long long>(st.st_size);
  // (A file that shrank and grew again past its old size before the look is written anew.)
  set(size_now_ < size() ? now_smaller(size_now_, size())
                         : "it was written anew: it ended early while it was read, and is now " +
                               std::to_string(size_now_) + " bytes");
}

// Needs the descriptor still open, so it goes before the close. With a change already known there
// is nothing left to find out.
void Source::check_bytes(int fd) {
  if (changed()) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return set(std::string("it cannot be looked at: ") + std::strerror(errno));
  size_now_ = static_cast<long long>(st.st_size);
  if (size_now_ < size()) return set(now_smaller(size_now_, size()));
  // One buffer, as long as the longer end, serves both comparisons.
  std::vector<char> now(std::max(head_.size(), tail_.size()));
  // 1 the same bytes, 0 other bytes, -1 fewer bytes than there were (cut since the look above)
  const auto same = [&](const std::vector<char>& then, long long at) {
    const auto n = static_cast<long long>(then.size());
    if (!read_at(fd, now.data(), n, at)) return -1;
    return std::equal(then.begin(), then.end(), now.begin()) ? 1 : 0;
  };
  int verdict = same(head_, 0);
  // The tail is compared at its old place, not at the present end, so bytes appended since the
  // opening are no change.
  if (verdict == 1) verdict = same(tail_, size() - static_cast<long long>(tail_.size()));
  if (verdict == 1) return;
  // The file may have changed again since its size was looked at: the words tell the size it has
  // after the bytes were compared.
  if (verdict < 0) return shrank(fd);
  if (::fstat(fd, &st) == 0) size_now_ = static_cast<long long>(st.st_size);
  if (size_now_ < size()) return set(now_smaller(size_now_, size()));
  set("it was written anew: the bytes it held when it was opened are no longer all there (it is now " +
      std::to_string(size_now_) + " bytes)");
}

// Looks by path for what the descriptor cannot show: a file renamed over this one leaves the
// opened file itself untouched. Without a path there is nothing to look up.
void Source::check_name() {
  if (changed() || path_.empty()) return;
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    // Kept at once, because building the message may overwrite errno.
    const int error = errno;
    return set(error == ENOENT ? std::string("it was removed or renamed: its name leads to no file now")
                               : std::string("its name cannot be looked at now: ") + std::strerror(error));
  }
  // Device and inode together identify a file, so a replacement with the very same bytes is still
  // noticed.
  if (st.st_dev != opened_.st_dev || st.st_ino != opened_.st_ino)
    return set("it was replaced: its name leads to another file now, of " + std::to_string(st.st_size) +
               " bytes");
  size_now_ = static_cast<long long>(st.st_size);
  // The same file may have been cut after check_bytes looked at it.
  if (size_now_ < size()) set(now_smaller(size_now_, size()));
}

// ---- lines

LineReader::LineReader() : block_(block_size) {}

LineReader::~LineReader() = default;

bool LineReader::open(const std::filesystem::path& path) {
  struct stat status {};
  file_ = open_stream(path, why_, status);
  begin_ = end_ = 0;
  eof_ = failed_ = false;
  line_ = line_offset_ = offset_ = read_ = 0;
  // Source reads with pread, so the stream still starts at byte 0 afterwards.
  if (file_) source_.take(::fileno(file_.get()), status, path);
  return static_cast<bool>(file_);
}

// Goes to the line that starts at offset and bears the number line. Both must belong together,
// since neither is checked against the file.
bool LineReader::seek(long long offset, long long line) {
  if (!file_ || ::fseeko(file_.get(), static_cast<off_t>(offset), SEEK_SET) != 0) return false;
  // The buffered bytes belong to the old place and are dropped.
  begin_ = end_ = 0;
  eof_ = false;
  // read_ moves along because fill() works out from it how much of the file is left.
  read_ = line_offset_ = offset_ = offset;
  // next() counts up before it hands out a line, so the number before it is stored.
  line_ = line - 1;
  return true;
}

void LineReader::finish() {
  // From here on fill() brings in nothing more.
  eof_ = true;
  if (!file_) return;
  source_.check_bytes(::fileno(file_.get()));
  file_.close();
  source_.check_name();
}

// Moves the unread rest to the front of the block and reads behind it. False when nothing new
// came in.
bool LineReader::fill() {
  if (eof_ || !file_) return false;
  if (begin_ > 0) {
    // Moving the rest overwrites what earlier Lines point to, so a Line holds only until the
    // following call of next(). The two ranges may overlap, hence memmove.
    std::memmove(block_.data(), block_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // The block is full and holds no line feed: next() makes an overlong line of it.
  if (end_ == block_.size()) return false;
  // No further than the file reached when it was opened: a file that grows is read as it was.
  const std::size_t wanted = static_cast<std::size_t>(std::min<long long>(
      static_cast<long long>(block_.size() - end_), std::max(source_.size() - read_, 0LL)));
  // With nothing left up to the size at opening, the stream is not asked, and the branch for read_
  // below sets eof_.
  const std::size_t n = wanted > 0 ? std::fread(block_.data() + end_, 1, wanted, file_.get()) : 0;
  end_ += n;
  read_ += static_cast<long long>(n);
  // The bytes that did arrive still count: the return value is true for them, and the end shows at
  // the next call.
  if (n < wanted) {
    eof_ = true;
    failed_ = std::ferror(file_.get()) != 0;
    if (failed_)
      why_ = std::strerror(errno);
    else
      source_.shrank(::fileno(file_.get()));  // it ends before the end it had
  } else if (read_ >= source_.size()) {
    eof_ = true;
  }
  return n > 0;
}

std::optional<LineReader::Line> LineReader::next() {
  // Where the search for a line feed goes on, so that bytes already looked at are not scanned
  // again after a refill.
  std::size_t searched = begin_;
  for (;;) {
    const void* lf = std::memchr(block_.data() + searched, '\n', end_ - searched);
    if (lf) {
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(lf) - block_.data());
      // The text points into the block and leaves out the line feed, while offset_ below steps
      // over it: "ab" and its line feed at offset 10 give a size of 2 and an offset_ of 13.
      Line line{block_.data() + begin_, at - begin_, true, false};
      line_offset_ = offset_;
      offset_ += static_cast<long long>(at + 1 - begin_);
      ++line_;
      begin_ = at + 1;
      return line;
    }
    // Taken before fill() shifts the block. With begin_ at 1048000 and end_ at 1048576, 576 bytes
    // are pending; they move to the front, and the search resumes at 576, the first new byte.
    const std::size_t pending = end_ - begin_;
    if (!fill()) {
      // The rest of a file that shrank meanwhile is no line of it.
      if (end_ == begin_ || source_.changed()) return std::nullopt;
      // The rest of the file (or of an overlong line) without a line feed.
      Line line{block_.data() + begin_, end_ - begin_, false, end_ - begin_ == block_.size()};
      line_offset_ = offset_;
      offset_ += static_cast<long long>(end_ - begin_);
      ++line_;
      begin_ = end_;
      if (line.too_long) eof_ = true;  // the reader cannot resynchronise inside such a line
      return line;
    }
    searched = begin_ + pending;
  }
}

// ---- frame files

FrameReader::FrameReader(Kind kind)
    : kind_(kind), samples_(static_cast<std::size_t>(samples_per_frame(kind))) {
  // Binary samples take two bytes each. The text kinds go through the block of lines_ and leave
  // bytes_ empty.
  if (kind != Kind::text && kind != Kind::burst_text) bytes_.resize(2 * samples_.size());
}

FrameReader::~FrameReader() = default;

bool FrameReader::open(const std::filesystem::path& path) {
  frames_ = offset_ = 0;
  stopped_ = false;
  // Overwritten by stop() before next() or finish() can return it.
  last_ = end;
  damage_ = Damage{};
  if (kind_ == Kind::text || kind_ == Kind::burst_text) {
    const bool opened = lines_.open(path);
    why_ = lines_.why();
    return opened;
  }
  struct stat status {};
  file_ = open_stream(path, why_, status);
  if (file_) source_.take(::fileno(file_.get()), status, path);
  return static_cast<bool>(file_);
}

const Source& FrameReader::source() const {
  return kind_ == Kind::text || kind_ == Kind::burst_text ? lines_.source() : source_;
}

void FrameReader::skip_to(long long k) {
  if (kind_ == Kind::text || kind_ == Kind::burst_text || !file_) {
    // Text frames have no fixed size: read through them (a damaged one stops the reader).
    while (frames_ < k && next() == frame) {
    }
    return;
  }
  const auto frame_bytes = static_cast<long long>(bytes_.size());
  // Held within the whole frames of the file at opening. With three and a half frames and k = 10
  // the reader goes to frame 3, and next() then reports the half frame as cut short.
  const long long target = std::min(std::max(k, 0LL), source_.size() / frame_bytes);
  if (::fseeko(file_.get(), static_cast<off_t>(target * frame_bytes), SEEK_SET) != 0) return;
  frames_ = target;
  offset_ = target * frame_bytes;
}

// Unlike skip_to, this jumps in text files too, by computing the place, so damage in the frames
// passed over is not noticed. A text reader stays where it is for k of 0 or less.
void FrameReader::seek_to(long long k) {
  if (kind_ != Kind::text && kind_ != Kind::burst_text) return skip_to(k);
  if (stopped_ || k <= 0) return;
  // Ahead of an event's first frame stands its separator, which the reading checks.
  const bool event_start = kind_ == Kind::burst_text && k % event_frames == 0;
  const long long separator = event_start ? static_cast<long long>(burst_text::separator.size()) : 0;
  // For k = 5 of a burst the reader goes one separator back in bytes and one line back in number,
  // so that next_text finds the separator it expects.
  if (lines_.seek(frame_offset(kind_, k) - separator, frame_line(kind_, k) - (event_start ? 1 : 0)))
    frames_ = k;
}

// Ends the reading for good, once: next() and finish() look at stopped_ before they call it. The
// checks run here because only now are all the bytes read that the result speaks of.
FrameReader::Result FrameReader::stop(Result result) {
  stopped_ = true;
  if (kind_ == Kind::text || kind_ == Kind::burst_text) {
    lines_.finish();
  } else if (file_) {
    source_.check_bytes(::fileno(file_.get()));
    file_.close();
    source_.check_name();
  }
  last_ = result;
  if (source().changed()) {
    // Whatever the frames read say: they are not all of one file as it was.
    damage_ = Damage{};
    // frames_ counts the whole frames read, which is also the number, from 0, of the frame being
    // read.
    damage_.frame = frames_;
    if (frames_per_event(kind_) > 1) damage_.event = frames_ / frames_per_event(kind_);
    damage_.byte = kind_ == Kind::text || kind_ == Kind::burst_text ? lines_.offset() : offset_;
    damage_.what = "the file changed while it was read: " + source().change();
    last_ = changed;
  }
  return last_;
}

FrameReader::Result FrameReader::finish() { return stopped_ ? last_ : stop(end); }

// Only notes the damage. next() hands the result on to stop(), which closes the file and may put a
// change in its place.
FrameReader::Result FrameReader::fail(long long line, long long byte, std::string what) {
  damage_.frame = frames_;
  if (frames_per_event(kind_) > 1) damage_.event = frames_ / frames_per_event(kind_);
  damage_.line = line;
  damage_.byte = byte;
  damage_.what = std::move(what);
  return damaged;
}

FrameReader::Result FrameReader::next() {
  if (stopped_) return last_;
  const Result r = kind_ == Kind::text || kind_ == Kind::burst_text ? next_text() : next_binary();
  // Any result but a frame is final, and later calls repeat it.
  return r == frame ? r : stop(r);
}

FrameReader::Result FrameReader::next_text() {
  const bool burst = kind_ == Kind::burst_text;
  const int in_event = static_cast<int>(frames_ % 5);
  auto ends_early = [&](std::string what) {
    // Names the line after the last one read, the one that is not there.
    return fail(lines_.line_number() + 1, lines_.offset(), std::move(what));
  };
  auto read_error = [&] {
    return fail(lines_.line_number() + 1, lines_.offset(), "read error: " + lines_.why());
  };

  std::optional<LineReader::Line> line = lines_.next();
  if (burst && in_event == 0) {
    // Between two events the file may end; anywhere later in an event its end is damage.
    if (!line) return lines_.failed() ? read_error() : end;
    if (!line->ended || view(*line) != event_line)
      return fail(lines_.line_number(), lines_.line_offset(),
                  "expected \"cccccccccc\" ahead of the event, found " + found(*line));
    line = lines_.next();
  }
  if (!line) {
    if (lines_.failed()) return read_error();
    if (!burst) return end;
    // Reached as well when a separator is the last line: the message then says 0 of the event's 5
    // frames.
    return ends_early("the file ends after " + std::to_string(in_event) + " of the event's 5 frames");
  }
  if (!line->ended || view(*line) != marker_line) {
    // A separator in place of a marker means that the event before it lacks frames, which tells
    // more than an unexpected line would.
    if (burst && line->ended && view(*line) == event_line)
      return fail(lines_.line_number(), lines_.line_offset(),
                  "the event ends after " + std::to_string(in_event) + " of its 5 frames");
    return fail(lines_.line_number(), lines_.line_offset(), "expected \"marker\", found " + found(*line));
  }
  for (int slot = 0; slot < formats::frame_size; ++slot) {
    line = lines_.next();
    // A file that shrank meanwhile also gets here, as next() withholds its torn last line. stop()
    // then turns the damage into a change.
    if (!line) {
      if (lines_.failed()) return read_error();
      return ends_early("the file ends after " + std::to_string(slot) + " of the frame's 84480 sample lines");
    }
    // A last line without its line feed is refused even when its digits are complete.
    const std::optional<std::int32_t> sample = line->ended ? parse_hex_line(view(*line)) : std::nullopt;
    if (!sample)
      return fail(lines_.line_number(), lines_.line_offset(),
                  "slot " + std::to_string(slot) + ": expected \"0x\" and 8 lower-case hex digits, found " +
                      found(*line));
    // Written as the lines come in, so after damage samples_ holds a mix of this frame and the one
    // before.
    samples_[static_cast<std::size_t>(slot)] = *sample;
  }
  ++frames_;
  return frame;
}

FrameReader::Result FrameReader::next_binary() {
  // No further than the file reached when it was opened: a file that grows is read as it was.
  const std::size_t wanted = static_cast<std::size_t>(
      std::min(static_cast<long long>(bytes_.size()), std::max(source_.size() - offset_, 0LL)));
  const std::size_t n = wanted > 0 ? std::fread(bytes_.data(), 1, wanted, file_.get()) : 0;
  // Asked before the short read is judged, since an error cuts a read short too and is no sign of
  // a smaller file.
  if (n < wanted && std::ferror(file_.get()))
    return fail(0, offset_ + static_cast<long long>(n), std::string("read error: ") + std::strerror(errno));
  if (n < wanted) {
    source_.shrank(::fileno(file_.get()));  // it ends before the end it had: stop tells so
    return end;
  }
  if (n == 0) {
    // Frame boundaries do not show a missing frame here, but the count does: 7 frames leave 2 of
    // the second event.
    const int in_event = static_cast<int>(frames_ % 5);
    if (kind_ == Kind::burst_sparse && in_event != 0)
      return fail(0, offset_, "the file ends after " + std::to_string(in_event) + " of the event's 5 frames");
    return end;
  }
  // The read got all that was wanted, so the file already ended inside this frame when it was
  // opened.
  if (n < bytes_.size())
    return fail(0, offset_,
                "the frame is cut short: the file ends at byte " +
                    std::to_string(offset_ + static_cast<long long>(n)) + ", " + std::to_string(n) +
                    " of the frame's " + std::to_string(bytes_.size()) + " bytes");
  for (std::size_t k = 0; k < samples_.size(); ++k) samples_[k] = sample16(&bytes_[2 * k]);
  offset_ += static_cast<long long>(n);
  ++frames_;
  return frame;
}

// ---- frames at their places

long long frame_line(Kind kind, long long k) {
  constexpr long long lines = 1 + formats::frame_size;
  if (kind != Kind::burst_text) return k * lines + 1;
  return k / event_frames * (1 + event_frames * lines) + 2 + k % event_frames * lines;
}

namespace {

// The line at text, for messages: up to its line feed, at most 24 characters shown.
std::string found_at(const char* text, std::size_t available) {
  const void* lf = std::memchr(text, '\n', available);
  const std::size_t n = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - text) : available;
  return '"' + quote(std::string_view(text, n)) + '"';
}

Damage text_damage(Kind kind, long long k, long long line_in_frame, long long byte, std::string what) {
  Damage d;
  d.frame = k;
  if (kind == Kind::burst_text) d.event = k / event_frames;
  // line_in_frame counts from the marker at 0: slot s is 1 + s, and the separator ahead of an
  // event is -1.
  d.line = frame_line(kind, k) + line_in_frame;
  d.byte = byte;
  d.what = std::move(what);
  return d;
}

}  // namespace

bool begins_with_event(int fd) {
  char first[burst_text::separator.size()];
  // A file shorter than a separator gives false, not an error.
  return read_at(fd, first, sizeof first, 0) &&
         std::string_view(first, sizeof first) == burst_text::separator;
}

bool check_separators(int fd, Kind kind, long long k, Damage& damage) {
  const long long at = frame_offset(kind, k);
  const bool event_start = kind == Kind::burst_text && k % event_frames == 0;
  // For an event's first frame the look starts at the separator ahead of it.
  const long long from = event_start ? at - static_cast<long long>(burst_text::separator.size()) : at;
  char head[48] = {};
  // 35 bytes are the 11 of the separator and 24 of what follows, as many as a message shows. Even
  // a single frame is longer, so a frame that is there in full cannot fall short here.
  if (!read_at(fd, head, 35, from)) return true;  // the file changed; its next look tells
  if (event_start && std::string_view(head, burst_text::separator.size()) != burst_text::separator) {
    damage = text_damage(kind, k, -1, from,
                         "expected \"cccccccccc\" ahead of the event, found " + found_at(head, 24));
    return false;
  }
  const char* frame = event_start ? head + burst_text::separator.size() : head;
  if (std::string_view(frame, text::marker.size()) != text::marker) {
    damage = text_damage(kind, k, 0, at, "expected \"marker\", found " + found_at(frame, 24));
    return false;
  }
  return true;
}

std::optional<Damage> hole_damage(int fd, Kind kind, long long size) {
  // Binary samples are decoded without a test, so the zeros of a hole break nothing there.
  if (kind != Kind::text && kind != Kind::burst_text) return std::nullopt;
  // A file without holes reports its end as one, which the comparison with size rules out.
  const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
  if (hole < 0 || hole >= size) return std::nullopt;
  // The NUL bytes that the hole reads as may begin earlier, in the file system's last block of
  // data before it: back to the first of them (a few blocks at most; 8 MiB are looked at).
  long long zeros = hole;
  constexpr long long piece = 65536;
  std::vector<char> bytes(piece);
  for (long long looked = 0; zeros > 0 && looked < (8LL << 20); looked += piece) {
    const long long from = std::max(0LL, zeros - piece);
    const long long n = zeros - from;
    if (!read_at(fd, bytes.data(), n, from)) return std::nullopt;  // the file changed: the next look tells
    // Counts back over the zeros of this piece. If i stops above 0, the byte before it is not NUL
    // and the run begins at from + i; at 0 the run may reach into the piece before.
    long long i = n;
    while (i > 0 && bytes[static_cast<std::size_t>(i - 1)] == '\0') --i;
    zeros = from + i;
    if (i > 0) break;
  }
  // The frame (or the separator ahead of an event) in which they begin: read from there as a
  // reading from the start would, it breaks within.
  const long long per_event = static_cast<long long>(event_bytes(kind));
  const long long separator =
      kind == Kind::burst_text ? static_cast<long long>(burst_text::separator.size()) : 0;
  const long long in_event = zeros % per_event;
  // Whole events first, then the frame within the event: a run that begins in the third frame of
  // the second event gives 5 + 2 = 7. One that begins in a separator counts to the frame behind
  // it.
  const long long k =
      zeros / per_event * frames_per_event(kind) +
      (in_event < separator
           ? 0
           : std::min<long long>((in_event - separator) / static_cast<long long>(frame_bytes(kind)),
                                 frames_per_event(kind) - 1));
  FrameReader reader(kind);
  // Opens the same file by way of its descriptor, which works even when its name is gone.
  if (!reader.open("/proc/self/fd/" + std::to_string(fd))) return std::nullopt;
  reader.seek_to(k);
  // Reads one frame at most, since a whole one takes frames() past k. If the seek failed, frames()
  // is not k and nothing is read.
  while (reader.frames() == k) {
    const FrameReader::Result r = reader.next();
    if (r == FrameReader::damaged) return reader.damage();
    if (r != FrameReader::frame) break;
  }
  return std::nullopt;
}

// Reads frame k without a reader's state: calls share just the descriptor, whose position pread
// does not move, and the buffers are the caller's to reuse. k must lie within the file, because a
// frame that is not fully there counts as a change.
ReadAt read_frame_at(int fd, Kind kind, long long k, std::vector<char>& bytes,
                     std::vector<std::int32_t>& samples, Damage& damage) {
  const auto n = static_cast<long long>(frame_bytes(kind));
  const long long at = frame_offset(kind, k);
  bytes.resize(static_cast<std::size_t>(n));
  samples.resize(static_cast<std::size_t>(samples_per_frame(kind)));
  if (!read_at(fd, bytes.data(), n, at)) return ReadAt::changed;
  if (kind != Kind::text && kind != Kind::burst_text) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = sample16(b + 2 * i);
    return ReadAt::frame;
  }
  if (!check_separators(fd, kind, k, damage)) return ReadAt::damaged;
  const char* text = bytes.data();
  for (int slot = 0; slot < formats::frame_size; ++slot) {
    // The place is computed from the fixed line length. A line of another length shifts those
    // after it, so the first slot whose last byte is no line feed, or whose text does not parse,
    // is the one reported.
    const char* line = text + text::marker.size() + hex_line_bytes * static_cast<std::size_t>(slot);
    const std::optional<std::int32_t> sample =
        line[hex_line_bytes - 1] == '\n' ? parse_hex_line(std::string_view(line, hex_line_bytes - 1))
                                         : std::nullopt;
    if (!sample) {
      // line - text is the distance from the marker, so adding at gives the byte in the file.
      damage = text_damage(kind, k, 1 + slot, at + (line - text),
                           "slot " + std::to_string(slot) +
                               ": expected \"0x\" and 8 lower-case hex digits, found " +
                               found_at(line, hex_line_bytes));
      return ReadAt::damaged;
    }
    samples[static_cast<std::size_t>(slot)] = *sample;
  }
  return ReadAt::frame;
}

}  // namespace formats
