// The state document and the state file built the plain way: a JSON tree made afresh from the
// whole state, every value computed anew, then written out. Slow, and the reference that the
// engine's text must equal byte for byte.
#pragma once

#include <string>

#include "engine/jsoncodec.h"

namespace tarnvell::testing {

// The state document for this state at this instant, with its final line feed.
std::string plainDocument(const Data& data, const Time& now);
// The state file for this state.
std::string plainStateFile(const Data& data);

}  // namespace tarnvell::testing
