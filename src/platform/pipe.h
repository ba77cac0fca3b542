#pragma once
// A pipe whose two ends close on exec from the moment they exist (another
// thread starting a program meanwhile must not hand them on).
#include "platform/fd.h"

namespace qv::posix {

// 0, with the ends in readEnd and writeEnd; or the errno value of the
// failure. One call on Linux (pipe2); a system without it needs its own.
int openPipe(Fd& readEnd, Fd& writeEnd);

}  // namespace qv::posix
