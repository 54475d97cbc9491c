// The literal baseline: the dump decoder, the frame writers and frame differencing written the
// plain way over C stdio streams, one fgets/sscanf per line and one fprintf/fwrite per sample.
//
// It is the reference that the benchmarks measure the stream library against and that the
// differential fuzzer compares it with, so it stays a direct transcription of the algorithms:
// same results, same messages on standard output, same stream positions. It needs nothing of
// the toolkit but stream/frame.hpp.
#pragma once

#include <cstdio>

#include "stream/frame.hpp"

namespace literal {

// Passes over the 2048 preamble lines. 1 after 2048 reads, 0 when the file ended first.
int wait(std::FILE* in);

// Reads on to the first parsed data word with address 3 and prints
// "I find first pixel in %d line\n"; 1 with the stream behind that line, 0 at the end.
// An unparsable data line before any parsed word counts as a word of address 0.
int findfirst(std::FILE* in);

// Opens "kvz.dro", reads up to n lines and reports where whole words fail to count up by one,
// then "there are %d errors in %d lines\n". Starts armed; an unparsable data line stands for the
// previous word (0 at the start). 0 when the file cannot be opened, else 1.
int check(int n);

// eat: one Frame from words whose addresses run on by one behind the first-pixel word. 1 when
// all 84480 slots are filled; 0 after "error at %d data is %x vs %x \n" or at the end of the
// file. An unparsable data line stands for the word parsed last in the call, before any for a
// repeat of the first-pixel word (address 3, tag 00).
namespace tolerant {
// Keeps the tag field in the sample.
int eat(stream::Frame& frame, std::FILE* in);
}  // namespace tolerant
namespace strict {
// Fails on every parsed word whose tag field is not 00.
int eat(stream::Frame& frame, std::FILE* in);
}  // namespace strict
namespace trigger {
// Keeps the tag field; trigger is 1 when a parsed word of the call carried the trigger tag.
int eat(stream::Frame& frame, int& trigger, std::FILE* in);
}  // namespace trigger

// Text encoding: "marker\n" and one "0x%08lx\n" line per slot. Returns 1.
int push(const stream::Frame& frame, std::FILE* out);
namespace sparse {
// Slots whose index modulo 10 is 0 or 1, as 16-bit little-endian samples. Returns 1.
int pushs(const stream::Frame& frame, std::FILE* out);
}  // namespace sparse
namespace dense {
// Every slot as a 16-bit little-endian sample. Returns 1.
int pushs(const stream::Frame& frame, std::FILE* out);
}  // namespace dense

// target = source in every slot. Returns 1.
int copy(const stream::Frame& source, stream::Frame& target);
namespace plain {
// difference = previous - current in every slot. Returns 1.
int cut(const stream::Frame& previous, const stream::Frame& current, stream::Frame& difference);
}  // namespace plain
namespace clamped {
// ADC difference floored at 0 with the current tag field laid over it. Returns 1.
int cut(const stream::Frame& previous, const stream::Frame& current, stream::Frame& difference);
}  // namespace clamped

}  // namespace literal
