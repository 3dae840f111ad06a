// Giving freed heap memory back to the system. Thread-safe.
#pragma once

namespace tarnvell {

// Returns the free pages of the heap to the system, such as those left over from reading a
// large file once. Does nothing where the C library offers no such call.
void releaseFreeHeap();

}  // namespace tarnvell
