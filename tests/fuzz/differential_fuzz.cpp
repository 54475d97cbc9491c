// fuzz_differential: the stream library's decoder (Dump + wait/findfirst/eat) against the literal
// one (FILE* + fgets + sscanf) on the same dump, with the same calls in the same order. For each
// flavour of eat: wait (when the control byte asks for it), findfirst, eat until it gives 0 and
// findfirst again, as a recorder does, until the dump is used up, then one more call of each
// operation. After every call both sides must agree on the result, the trigger flag, the message
// printed, the end indicator, the stream position and the frame (all 84480 slots, filled
// identically before the first call). Last, when the control byte's flavour bits are 3, check
// with the n that the control byte chooses (not always: check sets up a reader of its own, which
// costs more than the passes on a small dump).
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "acquisition/console.hpp"
#include "bench/literal/literal.hpp"
#include "harness.hpp"
#include "stream/decode.hpp"
#include "stream/dump.hpp"
#include "stream/frame.hpp"

namespace {

using fuzz::fail;
using fuzz::Output;
using fuzz::printable;

// Calls per pass after which the frames are compared only every compare_every-th call and at
// the end of the pass; comparing 2 x 84480 slots after each of hundreds of short calls would
// dominate the run.
constexpr int compare_always = 64;
constexpr int compare_every = 8;

const char* const flavour_names[] = {"tolerant", "strict", "trigger"};

stream::Dump ours(nullptr, &acquisition::console());
stream::Frame our_frame;
stream::Frame model_frame;
// What both frames hold before the first call: values that no eat stores, different in every slot.
const stream::Frame pristine = [] {
  stream::Frame f;
  for (int s = 0; s < stream::frame_size; ++s) f[static_cast<std::size_t>(s)] = INT32_MIN + s;
  return f;
}();

enum class Op { wait, findfirst, eat };
const char* const op_names[] = {"wait", "findfirst", "eat"};

struct Pass {
  int flavour;
  std::FILE* model;  // the literal reader
  int calls = 0;
};

// The first slot where the two frames differ, or -1.
int first_difference() {
  if (std::memcmp(our_frame.data(), model_frame.data(), sizeof our_frame) == 0) return -1;
  for (int s = 0; s < stream::frame_size; ++s)
    if (our_frame[static_cast<std::size_t>(s)] != model_frame[static_cast<std::size_t>(s)]) return s;
  return -1;
}

void compare_frames(const Pass& p, const char* when) {
  if (const int s = first_difference(); s >= 0)
    fail("%s eat, %s: slot %d holds %" PRId32 ", the literal decoder's %" PRId32, flavour_names[p.flavour],
         when, s, our_frame[static_cast<std::size_t>(s)], model_frame[static_cast<std::size_t>(s)]);
}

// One operation on both sides; returns the common result.
int both(Pass& p, Op op) {
  const std::size_t m0 = Output::mark();
  int our_trigger = -7, model_trigger = -7;  // the same junk on both sides
  int r = 0;
  switch (op) {
    case Op::wait:
      r = stream::wait(ours);
      break;
    case Op::findfirst:
      r = stream::findfirst(ours);
      break;
    case Op::eat:
      r = fuzz::eat(p.flavour, our_frame, our_trigger, ours);
      break;
  }
  const std::size_t m1 = Output::mark();
  int q = 0;
  switch (op) {
    case Op::wait:
      q = literal::wait(p.model);
      break;
    case Op::findfirst:
      q = literal::findfirst(p.model);
      break;
    case Op::eat:
      switch (p.flavour) {
        case 0:
          q = literal::tolerant::eat(model_frame, p.model);
          break;
        case 1:
          q = literal::strict::eat(model_frame, p.model);
          break;
        default:
          q = literal::trigger::eat(model_frame, model_trigger, p.model);
          break;
      }
      break;
  }
  const std::string_view our_out = Output::since(m0).substr(0, m1 - m0);
  const std::string_view model_out = Output::since(m1);
  ++p.calls;

  const char* const name = op_names[static_cast<int>(op)];
  const char* const flavour = flavour_names[p.flavour];
  if (r != q) fail("%s pass, call %d, %s: result %d, the literal decoder's %d", flavour, p.calls, name, r, q);
  if (our_out != model_out)
    fail("%s pass, call %d, %s: printed \"%s\", the literal decoder \"%s\"", flavour, p.calls, name,
         printable(our_out), printable(model_out));
  if (our_trigger != model_trigger)
    fail("%s pass, call %d, %s: trigger flag %d, the literal decoder's %d", flavour, p.calls, name,
         our_trigger, model_trigger);
  const bool our_end = ours.eof();
  const bool model_end = std::feof(p.model) != 0;
  if (our_end != model_end)
    fail("%s pass, call %d, %s: end indicator %d, the literal decoder's %d", flavour, p.calls, name, our_end,
         model_end);
  const std::size_t our_pos = fuzz::position(ours);
  const long model_pos = std::ftell(p.model);
  if (model_pos < 0 || our_pos != static_cast<std::size_t>(model_pos))
    fail("%s pass, call %d, %s: stream at byte %zu, the literal decoder's at %ld", flavour, p.calls, name,
         our_pos, model_pos);
  if (op == Op::eat && (p.calls <= compare_always || p.calls % compare_every == 0)) compare_frames(p, name);
  return r;
}

void run_pass(int flavour, bool preamble) {
  fuzz::open_dump(ours);
  Pass p{flavour, std::fopen(fuzz::dump_name, "r")};
  if (p.model == nullptr) fail("cannot open %s for the literal decoder", fuzz::dump_name);
  our_frame = pristine;
  model_frame = pristine;

  if (preamble) both(p, Op::wait);
  for (int found = both(p, Op::findfirst); found != 0;) {
    if (both(p, Op::eat) == 0) found = both(p, Op::findfirst);
  }
  both(p, Op::wait);
  both(p, Op::findfirst);
  both(p, Op::eat);
  compare_frames(p, "end of the dump");
  std::fclose(p.model);
  ours.close();
}

void run_check(int n) {
  const std::size_t m0 = Output::mark();
  const int r = stream::check(n, stdout);
  const std::size_t m1 = Output::mark();
  const int q = literal::check(n);
  const std::string_view our_out = Output::since(m0).substr(0, m1 - m0);
  const std::string_view model_out = Output::since(m1);
  if (r != q) fail("check(%d): result %d, the literal one's %d", n, r, q);
  if (our_out != model_out) {
    std::size_t at = 0;
    while (at < our_out.size() && at < model_out.size() && our_out[at] == model_out[at]) ++at;
    const std::size_t line = our_out.rfind('\n', at == 0 ? 0 : at - 1);
    const std::size_t from = line == std::string_view::npos || at == 0 ? 0 : line + 1;
    fail("check(%d) printed \"%s\", the literal one \"%s\" (from byte %zu)", n,
         printable(our_out.substr(from)), printable(model_out.substr(from)), from);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::setup();
  const fuzz::Control k = fuzz::control(data, size);
  fuzz::write_dump(data, size, k.expand);
  Output::reset();
  for (int flavour = 0; flavour < 3; ++flavour) {
    run_pass(flavour, k.preamble);
    Output::reset();
  }
  if (k.flavour == 3) run_check(k.check_n);
  return 0;
}
