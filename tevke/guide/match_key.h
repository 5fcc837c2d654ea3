// The key under which guide channels and playlist channels meet: blind to case, accents,
// the Turkish dotted and dotless i, blanks and punctuation.
#pragma once

#include <string>
#include <string_view>

namespace tevke::guide {

// Case-folded (Unicode), accents and other combining marks removed, "ı" read as "i",
// and only letters and digits kept, as UTF-8. "TRT 1 HD", "trt1hd" and "TRT-1 HD" give
// the same key; "Çocuk" and "cocuk" too. Invalid UTF-8 counts as U+FFFD, which is
// dropped. Pure, thread-safe, never fails.
std::string match_key(std::string_view text);

}  // namespace tevke::guide
