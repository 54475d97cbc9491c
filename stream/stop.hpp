// How a program asks the stream library's readers and writers to give up a wait: a stop check
// that they call between blocks and when a system call was interrupted.
#pragma once

namespace stream {

// True when the program wants the input to end (a stop signal arrived, say).
using StopCheck = bool (*)();

// Whether the check, if there is one, asks for a stop now.
inline bool stop_due(StopCheck check) { return check != nullptr && check(); }

}  // namespace stream
