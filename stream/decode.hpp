// Decoding a dump into frames: wait, findfirst, the three flavours of eat, and check.
//
// All of them read the dump forward only and stop at once, returning 0, when a read meets the
// end of the file. Lines are classified by their first character: '#' is a header line and
// disarms the reader, '0' is a data line (the first one after a header line only re-arms the
// reader and is not parsed), anything else is passed over. What findfirst and eat find to tell
// goes to the Report of the Dump (see stream/report.hpp); nothing is printed.
#pragma once

#include <cstdint>
#include <cstdio>

#include "stream/dump.hpp"
#include "stream/frame.hpp"

namespace stream {

// Passes over the 2048 lines of the preamble. 1 after 2048 reads, 0 when the file ended first.
int wait(Dump& in);

// Reads on to the first parsed data word whose address is 3 and reports the line it found it
// on (Report::first_pixel). 1 with the stream right behind that line, 0 at the end.
int findfirst(Dump& in);

// The value of a data line as " 0x%x" reads it; false when the pattern yields no number.
// The line must begin with '0'.
bool parse_word(Line line, std::uint32_t& word);

// The counter check that dump_check runs: reads "kvz.dro" from its first line up to n lines and
// prints to out where whole data words fail to count up by one ("error at %d data is %x vs %x \n"), then
// "there are %d errors in %d lines\n". 0, with errno set and nothing printed, when "kvz.dro"
// cannot be opened.
int check(int n, std::FILE* out);

// The instruction set that the decoder reads groups of lines with on this CPU: "AVX-512",
// "AVX2", "SSE4" or "plain" (line by line only).
const char* decoder_path();

// eat assembles one Frame from words whose addresses run on by one from the first-pixel word
// that the stream stands behind. 1 when all 84480 slots are filled, with the stream right behind
// the word (address 3) that completed it; 0 after reporting an address out of sequence or a
// refused tag (Report::out_of_sequence) with the stream behind the offending line, or 0 at the end
// of the file. An unparsable data line stands for the word parsed last in the call (before any,
// for a repeat of the first-pixel word) and so is passed over.

namespace tolerant {
// Stores each sample with its tag field.
int eat(Frame& frame, Dump& in);
}  // namespace tolerant

namespace strict {
// Refuses every parsed word whose tag field is not 00; stored samples lie in 0 to 4095.
int eat(Frame& frame, Dump& in);
}  // namespace strict

namespace trigger {
// Stores each sample with its tag field and sets trigger to 1 when a parsed word of the call
// (repeats and the word that fails the call included) carries the trigger tag, else to 0.
int eat(Frame& frame, int& trigger, Dump& in);
}  // namespace trigger

}  // namespace stream
