// The framing bytes of a System Exclusive message, for every layer that
// joins, checks or builds one.
#pragma once

#include <cstdint>

namespace q4m::midi {

inline constexpr std::uint8_t SysexStart = 0xF0;
inline constexpr std::uint8_t SysexEnd = 0xF7;

}  // namespace q4m::midi
