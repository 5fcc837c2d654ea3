// The version of the program.
#pragma once

namespace tevke {

inline constexpr const char* VERSION = "1.7.0";

}  // namespace tevke
