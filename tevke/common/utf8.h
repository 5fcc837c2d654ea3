// UTF-8 decoding helpers: lossy decoding, strict validation, code-point access.
#pragma once

#include <string>
#include <string_view>

namespace tevke {

// Decodes bytes as UTF-8, replacing every maximal invalid subpart with U+FFFD; the
// result is valid UTF-8.
std::string utf8_lossy(std::string_view bytes);
// As utf8_lossy, in place: valid text (the usual case) is left as it is, without a copy.
void make_utf8_valid(std::string& text);
// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool utf8_valid(std::string_view bytes);
// Code points of valid UTF-8 text (call utf8_lossy first on untrusted bytes).
std::u32string utf8_to_u32(std::string_view text);
std::string u32_to_utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t cp);
// The first `n` code points of valid UTF-8 text.
std::string utf8_prefix(std::string_view text, std::size_t n);

}  // namespace tevke
