// Version and fixed values shared by the whole server.
#pragma once

#include <cstddef>

namespace tevke {

inline constexpr const char* VERSION = "1.7.0";
// Default User-Agent of upstream requests; the command line may choose another.
inline constexpr const char* DEFAULT_UA = "VLC/3.0.21 LibVLC/3.0.21";
// Largest POST body of the main server, push body of the pairing listener and reply
// read from another installation.
inline constexpr std::size_t PAIR_MAX_BODY = 8388608;

}  // namespace tevke
