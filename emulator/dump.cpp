#include "emulator/dump.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "program/files.hpp"

namespace emulator {

namespace {

// splitmix64: small, fast and good enough for noise.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t operator()() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform in (0, 1].
  double unit() { return static_cast<double>(((*this)() >> 11) + 1) * 0x1.0p-53; }

 private:
  std::uint64_t state_;
};

// Chains four numbers into one seed: each is XORed into the hash so far and scrambled again, so
// the result depends on their order as well as their values.
std::uint64_t mix(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
  Random r(a);
  std::uint64_t h = r();
  for (const std::uint64_t v : {b, c, d}) {
    Random s(h ^ v);
    h = s();
  }
  return h;
}

// Independent random streams of one acquisition.
enum Stream : std::uint64_t {
  noise_stream = 1,
  fault_stream = 2,
  pedestal_stream = 3,
  status_stream = 4,
  spelling_stream = 5,
  source_stream = 6
};

// Inverse of the standard normal distribution function (Acklam's rational approximation).
double inverse_normal(double p) {
  static constexpr double a[] = {-3.969683028665376e+01, 2.209460984245205e+02,  -2.759285104469687e+02,
                                 1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
  static constexpr double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                                 6.680131188771972e+01, -1.328068155288572e+01};
  static constexpr double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                                 -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
  static constexpr double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                                 3.754408661907416e+00};
  const auto tail = [&](double q) {
    return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
           ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
  };
  // p must lie strictly between 0 and 1, since the logarithm is infinite at the ends. The outer
  // 2.425 % on each side use the tail formula, the upper one mirrored by symmetry.
  if (p < 0.02425) return tail(std::sqrt(-2 * std::log(p)));
  if (p > 1 - 0.02425) return -tail(std::sqrt(-2 * std::log(1 - p)));
  const double q = p - 0.5, r = q * q;
  return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
         (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1);
}

// Gaussian draws by table: a 16-bit random index picks one of 65536 equally likely quantiles.
constexpr int gauss_bits = 16;
constexpr int gauss_size = 1 << gauss_bits;

const std::array<float, gauss_size>& gauss_table() {
  static const auto table = [] {
    auto t = std::make_unique<std::array<float, gauss_size>>();
    for (std::size_t i = 0; i < gauss_size; ++i)
      (*t)[i] = static_cast<float>(inverse_normal((static_cast<double>(i) + 0.5) / gauss_size));
    return t;
  }();
  return *table;
}

// Gaps between events of probability rate, drawn geometrically so that a rate costs one
// countdown per word rather than a random draw.
class Countdown {
 public:
  // Keeps a reference to random, which must outlive it, and draws the first gap at once unless the
  // rate is 0 or less.
  Countdown(double rate, Random& random) : random_(random) {
    if (rate <= 0) {
      left_ = never;
    } else {
      // At a rate of 1 or more the quotient in gap() becomes 0, so every call of fire() reports an
      // event.
      log_q_ = rate >= 1 ? -INFINITY : std::log1p(-rate);
      left_ = gap();
    }
  }
  // Call once per opportunity: it counts down the gap, then reports the event and draws the next
  // gap. A gap of 0 means that the very next call fires.
  bool fire() {
    if (left_ != 0) {
      if (left_ != never) --left_;
      return false;
    }
    left_ = gap();
    return true;
  }

 private:
  static constexpr std::uint64_t never = ~std::uint64_t{0};
  std::uint64_t gap() {
    // At rate 0.01 a draw of 0.5 gives -0.693 / -0.01005 = 68.97, so 68 calls return false and the
    // 69th fires.
    const double g = std::floor(std::log(random_.unit()) / log_q_);
    // The cap keeps the conversion in range, and never - 1 keeps a huge gap distinct from the
    // value that stops the countdown.
    return g < 0x1p62 ? static_cast<std::uint64_t>(g) : never - 1;
  }
  Random& random_;
  double log_q_ = 0;
  std::uint64_t left_ = 0;
};

// Spells the data words as the settings ask. The mixed spelling draws from its own stream,
// so that the spelling never changes the words themselves.
class Speller {
 public:
  Speller(Spelling spelling, std::uint64_t seed) : spelling_(spelling), random_(seed) {}

  // The line of w at o (room for spelled_room bytes); returns its length.
  std::size_t line(char* o, std::uint32_t w) {
    if (spelling_ != Spelling::mixed) return spell(o, w, look_of(spelling_, w));
    // Eight random bits per line.
    if (bits_left_ == 0) {
      // One 64-bit draw serves eight lines, lowest byte first.
      bits_ = random_();
      bits_left_ = 8;
    }
    const unsigned b = static_cast<unsigned>(bits_ & 0xff);
    bits_ >>= 8;
    --bits_left_;
    return spell(o, w, mixed_look(w, b));
  }

 private:
  Spelling spelling_;
  Random random_;
  std::uint64_t bits_ = 0;
  int bits_left_ = 0;
};

// The dump's bytes to its descriptor through one large buffer and big writes.
class DumpWriter {
 public:
  explicit DumpWriter(int fd) : fd_(fd), buffer_(new char[capacity]) {}
  // Room for n more bytes (n at most slack) at the returned place; advance() commits them.
  char* room(std::size_t n) {
    if (capacity - size_ < n) flush();
    return buffer_.get() + size_;
  }
  void advance(std::size_t n) { size_ += n; }
  void text(const char* s, std::size_t n) {
    std::memcpy(room(n), s, n);
    size_ += n;
  }
  // Drops the line feed that ends what was written, if any.
  void drop_last_line_feed() {
    if (size_ > 0 && buffer_[size_ - 1] == '\n') --size_;
  }
  void flush() {
    if (error_ == 0 && !program::write_all(fd_, buffer_.get(), size_)) error_ = errno;
    size_ = 0;
  }
  int error() const { return error_; }

 private:
  static constexpr std::size_t capacity = std::size_t{4} << 20;
  int fd_;
  std::unique_ptr<char[]> buffer_;
  std::size_t size_ = 0;
  int error_ = 0;
};

// The X-ray source: photons drawn for each frame, their electrons spread over the pixels around
// where they converted. Draws come from a stream of their own, so that the source changes no
// other draw of the dump.
class Photons {
 public:
  Photons(const XraySource& source, const formats::Geometry& geometry, std::uint64_t seed)
      : s_(source), geometry_(geometry), random_(seed) {
    for (const SourceLine& l : s_.lines) total_ += l.intensity;
  }

  // Photons of one frame: a Poisson number of them, with the mean rate.
  int count() {
    double left = s_.rate;
    int n = 0;
    // Knuth's method, in pieces small enough for exp(-piece) to stay exact.
    while (left > 0) {
      const double piece = std::min(left, 20.0);
      left -= piece;
      const double limit = std::exp(-piece);
      double product = random_.unit();
      while (product > limit) {
        ++n;
        product *= random_.unit();
      }
    }
    return n;
  }

  // One photon: its line, electrons, conversion point and cloud.
  void draw(Photon& p) {
    double pick = random_.unit() * total_;
    p.energy = s_.lines.back().energy;
    for (const SourceLine& l : s_.lines) {
      if (pick <= l.intensity && l.intensity > 0) {
        p.energy = l.energy;
        break;
      }
      pick -= l.intensity;
    }
    const double mean = p.energy / s_.pair_energy;
    const double n = std::round(mean + std::sqrt(s_.fano * mean) * gauss());
    p.electrons = static_cast<int>(std::max(0.0, n));
    p.row = random_.unit() * geometry_.rows();
    p.column = random_.unit() * geometry_.columns();
    // unit() is in (0, 1]: the far edge belongs to the last row and column.
    const int r0 = std::min(static_cast<int>(p.row), geometry_.rows() - 1);
    const int c0 = std::min(static_cast<int>(p.column), geometry_.columns() - 1);
    p.pixel = geometry_.pixel(r0, c0);
    spread(p, r0, c0);
  }

 private:
  double gauss() {
    // Box-Muller; exact tails matter little here, speed not at all.
    const double u = random_.unit(), v = random_.unit();
    return std::sqrt(-2 * std::log(u)) * std::cos(2 * M_PI * v);
  }

  // The share of a gaussian about centre of sigma that falls within [from, from + 1).
  double share(double from, double centre) const {
    if (s_.spread <= 0) return centre >= from && centre < from + 1 ? 1 : 0;
    const double k = 1 / (s_.spread * std::sqrt(2.0));
    return 0.5 * (std::erf((from + 1 - centre) * k) - std::erf((from - centre) * k));
  }

  // The electrons of p over the cells of the 5 x 5 around its pixel that lie on the sensor, by
  // the gaussian cloud, renormalised to those cells, in whole electrons by largest remainder.
  void spread(Photon& p, int r0, int c0) {
    std::array<double, cloud_cells> weight{};
    std::array<double, cloud_cells> rest{};
    double sum = 0;
    int cells = 0;
    for (int dr = -cloud_reach; dr <= cloud_reach; ++dr)
      for (int dc = -cloud_reach; dc <= cloud_reach; ++dc) {
        const int r = r0 + dr, c = c0 + dc;
        if (!geometry_.contains(r, c)) continue;
        // The conversion point sits in its own pixel, so that even a cloud of no spread lands there.
        const double w =
            s_.spread <= 0 ? (dr == 0 && dc == 0 ? 1.0 : 0.0) : share(r, p.row) * share(c, p.column);
        if (!(w > 0)) continue;
        weight[static_cast<std::size_t>(cells)] = w;
        p.cell_pixel[static_cast<std::size_t>(cells)] = geometry_.pixel(r, c);
        sum += w;
        ++cells;
      }
    p.cells = 0;
    if (cells == 0) return;
    int given = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(cells); ++i) {
      const double exact = p.electrons * weight[i] / sum;
      p.cell_electrons[i] = static_cast<int>(std::floor(exact));
      rest[i] = exact - p.cell_electrons[i];
      given += p.cell_electrons[i];
    }
    for (; given < p.electrons; ++given) {
      std::size_t best = 0;
      for (std::size_t i = 1; i < static_cast<std::size_t>(cells); ++i)
        if (rest[i] > rest[best]) best = i;
      ++p.cell_electrons[best];
      rest[best] = -1;
    }
    // Only the cells that got electrons are kept.
    for (std::size_t i = 0; i < static_cast<std::size_t>(cells); ++i)
      if (p.cell_electrons[i] > 0) {
        const auto k = static_cast<std::size_t>(p.cells++);
        p.cell_pixel[k] = p.cell_pixel[i];
        p.cell_electrons[k] = p.cell_electrons[i];
      }
  }

  const XraySource& s_;
  const formats::Geometry& geometry_;
  Random random_;
  double total_ = 0;
};

// Address from bit 14 up, tag in bits 13..12, sample in bits 11..0. Address 3, tag 1, sample 100
// gives 0xc000 + 0x1000 + 0x64 = 0xd064. A tag above 3 or a sample above 4095 would spill into the
// next field.
constexpr std::uint32_t word_of(int address, std::uint32_t tag, int adc) {
  return (static_cast<std::uint32_t>(address) << 14) | (tag << 12) | static_cast<std::uint32_t>(adc);
}

class Generator {
 public:
  Generator(const Settings& s, int channel, std::uint64_t acquisition, DumpWriter& out,
            const formats::Geometry* geometry, std::vector<Photon>* photons)
      : s_(s),
        channel_(channel),
        acquisition_(acquisition),
        out_(out),
        z_(gauss_table()),
        noise_(mix(s.seed, acquisition, static_cast<std::uint64_t>(channel), noise_stream)),
        faults_(mix(s.seed, acquisition, static_cast<std::uint64_t>(channel), fault_stream)),
        repeat_(s.repeat_rate, faults_),
        bad_(s.bad_line_rate, faults_),
        long_(s.long_line_rate, faults_),
        tag_(s.tag_rate, faults_),
        speller_(s.word_spelling,
                 mix(s.seed, acquisition, static_cast<std::uint64_t>(channel), spelling_stream)),
        pedestal_(frame_pixels),
        hot_(frame_pixels, -1.0f),
        page_left_(s.page_words == 0 ? ~std::uint64_t{0} : 0),
        photons_(photons) {
    Random r(mix(s.seed, 0, static_cast<std::uint64_t>(channel), pedestal_stream));
    const auto c = static_cast<std::size_t>(channel);
    for (std::size_t p = 0; p < frame_pixels; ++p) {
      const double v = std::round(s.pedestal[c] +
                                  s.pedestal_spread * z_[static_cast<std::size_t>(r() >> (64 - gauss_bits))]);
      pedestal_[p] = static_cast<int>(std::clamp(v, 0.0, 4095.0));
    }
    for (const HotPixel& h : s.hot[c]) hot_[static_cast<std::size_t>(h.pixel)] = static_cast<float>(h.sigma);
    for (std::size_t i = 0; i < gauss_size; ++i)
      base_[i] = static_cast<std::int16_t>(std::lround(s.noise[c] * z_[i]));
    if (s.source.rate > 0) {
      source_ = std::make_unique<Photons>(
          s.source, *geometry, mix(s.seed, acquisition, static_cast<std::uint64_t>(channel), source_stream));
      dark_ = pedestal_;
      electrons_.assign(frame_pixels, 0);
      touched_.reserve(1024);
    }
  }

  void preamble() {
    Random r(mix(s_.seed, acquisition_, static_cast<std::uint64_t>(channel_), status_stream));
    char line[128];
    int n = std::snprintf(line, sizeof line, "RORC receive: emulated readout card, pixdaq emulator\n");
    out_.text(line, static_cast<std::size_t>(n));
    n = std::snprintf(line, sizeof line, "acquisition %llu, ADC channel %d, seed %llu\n",
                      static_cast<unsigned long long>(acquisition_), channel_,
                      static_cast<unsigned long long>(s_.seed));
    out_.text(line, static_cast<std::size_t>(n));
    n = std::snprintf(line, sizeof line, "link up, SIU ready, %d data lines per page\n", s_.page_words);
    out_.text(line, static_cast<std::size_t>(n));
    // The three lines above count towards preamble_lines, so the loop starts at 3; another fixed
    // line needs a higher start.
    for (int i = 3; i < preamble_lines; ++i) {
      n = std::snprintf(line, sizeof line, "status %04d: 0x%08x\n", i, static_cast<unsigned>(r() >> 32));
      out_.text(line, static_cast<std::size_t>(n));
    }
  }

  void bursts() {
    int frame = 0;
    auto next_break = s_.break_frames.begin();
    int burst = 0;
    for (const Burst& b : s_.bursts) {
      if (source_) reset_charge();
      for (int k = 0; k < s_.lead_words; ++k)
        plain_word((frame_pixels + 3 - s_.lead_words + k) % frame_pixels);
      plain_word(3);
      auto next_tag = b.tagged.begin();
      for (int f = 0; f < b.length; ++f, ++frame) {
        const bool tagged = next_tag != b.tagged.end() && *next_tag == f;
        if (tagged) ++next_tag;
        const bool broken = next_break != s_.break_frames.end() && *next_break == frame;
        if (broken) ++next_break;
        if (source_) irradiate(frame, burst, f);
        this->frame(tagged, broken);
      }
      ++burst;
    }
  }

  // Data words of addresses 4 to 84479: a link that never sends the first pixel.
  void without_first_pixel() {
    for (int a = 4; a < frame_pixels; ++a) plain_word(a);
  }

 private:
  // A frame runs from address 4 to the end and then 0 to 3, so that it closes with the first-pixel
  // address.
  void frame(bool tagged, bool broken) {
    const int trigger = tagged ? s_.trigger_pixel : -1;
    for (int a = 4; a < frame_pixels; ++a) {
      // Skips addresses 42240 to 42255 and goes on at 42256. A trigger pixel inside the gap is not
      // sent.
      if (broken && a == break_address) a += break_gap;
      frame_word(a, a == trigger);
    }
    for (int a = 0; a < 4; ++a) frame_word(a, a == trigger);
  }

  // The sensor integrates through a burst: the photons of a frame add their electrons to their
  // pixels, whose level then stays gain x electrons below the pedestal for the rest of the
  // burst. The ADC takes the level, noise included, and rounds it once (sample), so that the
  // charge's fractions of a count are no bias; a level below 0 reads as 0, as the ADC does.
  void irradiate(int frame, int burst, int burst_frame) {
    const int n = source_->count();
    for (int i = 0; i < n; ++i) {
      Photon p;
      source_->draw(p);
      p.frame = frame;
      p.burst = burst;
      p.burst_frame = burst_frame;
      for (std::size_t k = 0; k < static_cast<std::size_t>(p.cells); ++k) {
        const auto at = static_cast<std::size_t>(p.cell_pixel[k]);
        if (electrons_[at] == 0) touched_.push_back(p.cell_pixel[k]);
        electrons_[at] += p.cell_electrons[k];
        pedestal_[at] = charged;
      }
      if (photons_ != nullptr) photons_->push_back(p);
    }
  }

  // A new burst: the sensor was reset, every pixel back at its pedestal.
  void reset_charge() {
    for (const int p : touched_) {
      const auto at = static_cast<std::size_t>(p);
      electrons_[at] = 0;
      pedestal_[at] = dark_[at];
    }
    touched_.clear();
  }

  void frame_word(int a, bool trigger) {
    std::uint32_t tag = trigger ? 1 : 0;
    // A trigger word keeps tag 1 and does not advance the tag countdown; other words get tag 2 or
    // 3 when it fires.
    if (!trigger && tag_.fire()) tag = 2 + static_cast<std::uint32_t>(faults_() & 1);
    const std::uint32_t w = word_of(a, tag, sample(a, noise_index()));
    if (long_.fire())
      long_word(w);
    else
      word(w);
    // The repeat has the same address and tag but a fresh sample. Its index comes from faults_, so
    // that repeats do not shift the noise of later words.
    if (repeat_.fire()) word(word_of(a, tag, sample(a, static_cast<int>(faults_() >> (64 - gauss_bits)))));
    if (bad_.fire()) bad_line(static_cast<int>(faults_() % 3));
  }

  void plain_word(int a) { word(word_of(a, 0, sample(a, noise_index()))); }

  // Cuts each 64-bit draw into four 16-bit table indices.
  int noise_index() {
    if (bits_left_ == 0) {
      bits_ = noise_();
      bits_left_ = 64 / gauss_bits;
    }
    const int i = static_cast<int>(bits_ & (gauss_size - 1));
    bits_ >>= gauss_bits;
    --bits_left_;
    return i;
  }

  int sample(int a, int index) const {
    const auto at = static_cast<std::size_t>(a), i = static_cast<std::size_t>(index);
    const float hot = hot_[at];
    const int level = pedestal_[at];
    if (level == charged) [[unlikely]] {
      const double sigma = hot < 0 ? s_.noise[static_cast<std::size_t>(channel_)] : hot;
      const double analog = dark_[at] + sigma * z_[i] - s_.source.gain * static_cast<double>(electrons_[at]);
      return static_cast<int>(std::lround(std::clamp(analog, 0.0, 4095.0)));
    }
    const int v = level + (hot < 0 ? base_[i] : static_cast<int>(std::lround(hot * z_[i])));
    return v < 0 ? 0 : v > 4095 ? 4095 : v;
  }

  // Every data line passes here: a new page when the current one is full.
  void data_line() {
    // page_left_ starts at 0, so the first data line opens page 0; with page_words 0 it starts at
    // the largest count and no page is opened.
    if (page_left_ == 0) page();
    --page_left_;
  }

  void page() {
    char line[100];
    const int n = std::snprintf(line, sizeof line, "#page %u acquisition %llu channel %d\n", page_number_,
                                static_cast<unsigned long long>(acquisition_), channel_);
    out_.text(line, static_cast<std::size_t>(n));
    // The page word: the decoder never parses the first data line after a header line, so it
    // carries no pixel (its address field is -1).
    out_.advance(speller_.line(out_.room(spelled_room), 0xffffc000u | (page_number_ & 0xfffu)));
    ++page_number_;
    // The page word counts as a data line: with page_words 4, three more lines follow it.
    page_left_ = static_cast<std::uint64_t>(s_.page_words) - 1;
  }

  void word(std::uint32_t w) {
    data_line();
    out_.advance(speller_.line(out_.room(spelled_room), w));
  }

  // The word, then filler up to long_line_size: the decoder takes 99 characters with the word
  // in one read, and the rest, which begins with a '.', as a line that it ignores.
  void long_word(std::uint32_t w) {
    data_line();
    char* o = out_.room(long_line_size);
    const std::size_t n = speller_.line(o, w);
    // The length n includes the line feed, which becomes a space here. For an 11-byte line, 108
    // dots and a new line feed fill up the 120 bytes.
    o[n - 1] = ' ';
    std::memset(o + n, '.', long_line_size - 1 - n);
    o[long_line_size - 1] = '\n';
    out_.advance(long_line_size);
  }

  // kind must be 0 to 2. The line takes a place on the page but bypasses the speller, so it uses
  // none of its random bits.
  void bad_line(int kind) {
    static constexpr std::string_view lines[] = {"0X1234\n", "0xzz\n", "0x\n"};
    data_line();
    out_.text(lines[kind].data(), lines[kind].size());
  }

  const Settings& s_;
  const int channel_;
  const std::uint64_t acquisition_;
  DumpWriter& out_;
  const std::array<float, gauss_size>& z_;
  Random noise_;
  Random faults_;
  Countdown repeat_, bad_, long_, tag_;
  Speller speller_;
  std::vector<int> pedestal_;
  std::vector<float> hot_;  // sigma of a hot pixel, negative for the others
  std::array<std::int16_t, gauss_size> base_{};
  std::uint64_t bits_ = 0;
  int bits_left_ = 0;
  std::uint64_t page_left_;
  unsigned page_number_ = 0;
  // The source, when there is one: pedestal_ holds charged for the pixels with charge, whose
  // level sample takes from dark_ (their pedestal) and electrons_.
  static constexpr int charged = -1 << 30;
  std::unique_ptr<Photons> source_;
  std::vector<Photon>* photons_;
  std::vector<int> dark_;
  std::vector<long long> electrons_;  // by pixel, since the burst began
  std::vector<int> touched_;          // pixels with electrons
};

}  // namespace

bool write_dump(int fd, const Settings& settings, int channel, std::uint64_t acquisition, std::string& error,
                const formats::Geometry* geometry, std::vector<Photon>* photons) {
  DumpWriter out(fd);
  const bool dead = settings.dead_from != 0 && acquisition >= static_cast<std::uint64_t>(settings.dead_from);
  if (!(dead && settings.dead_kind == DeadKind::empty)) {
    std::unique_ptr<formats::Geometry> own;
    if (geometry == nullptr && settings.source.rate > 0)
      geometry = (own = std::make_unique<formats::Geometry>()).get();
    auto g = std::make_unique<Generator>(settings, channel, acquisition, out, geometry, photons);
    g->preamble();
    if (!dead)
      g->bursts();
    else if (settings.dead_kind == DeadKind::nofirst)
      g->without_first_pixel();
    if (settings.truncate && !dead) out.drop_last_line_feed();
  }
  out.flush();
  if (out.error() != 0) {
    error = std::string("cannot write the dump: ") + std::strerror(out.error());
    return false;
  }
  return true;
}

std::string truth_header() {
  return "acquisition,channel,photon,frame,burst,burst_frame,pixel,row,column,at_row,at_column,energy_ev,"
         "electrons,cell_pixel,cell_row,cell_column,cell_electrons\n";
}

void truth_lines(std::string& out, const std::vector<Photon>& photons, const formats::Geometry& geometry,
                 int channel, std::uint64_t acquisition) {
  char line[256];
  for (std::size_t i = 0; i < photons.size(); ++i) {
    const Photon& p = photons[i];
    for (std::size_t k = 0; k < static_cast<std::size_t>(p.cells); ++k) {
      const int cell = p.cell_pixel[k];
      const int n = std::snprintf(
          line, sizeof line, "%llu,%d,%zu,%d,%d,%d,%d,%d,%d,%.4f,%.4f,%.2f,%d,%d,%d,%d,%d\n",
          static_cast<unsigned long long>(acquisition), channel, i, p.frame, p.burst, p.burst_frame, p.pixel,
          geometry.row(p.pixel), geometry.column(p.pixel), p.row, p.column, p.energy, p.electrons, cell,
          geometry.row(cell), geometry.column(cell), p.cell_electrons[k]);
      out.append(line, static_cast<std::size_t>(n));
    }
  }
}

}  // namespace emulator
