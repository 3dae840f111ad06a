// The digest under which a pending emergency code is kept; the code itself is never stored.
#pragma once

#include <string>
#include <string_view>

namespace tarnvell {

// SHA-256 of a fixed prefix and the code, as 64 lower-case hexadecimal digits.
std::string hashCode(std::string_view code);

}  // namespace tarnvell
