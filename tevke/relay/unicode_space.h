// Unicode white space on UTF-8 text, as the relay trims header values, playlist lines
// and playlist references.
#pragma once

#include <cstddef>
#include <string_view>

namespace tevke::relay {

// Byte length of the white-space character that starts at `s[i]`, 0 when the character
// there is not white space. White space: tab, LF, VT, FF, CR, the information separators
// 1C..1F, space, NEL (U+0085), no-break space (U+00A0), U+1680, U+2000..U+200A, the line
// and paragraph separators (U+2028, U+2029), U+202F, U+205F and U+3000. The byte-order
// mark (U+FEFF) and the zero-width space (U+200B) are not white space.
std::size_t space_length_at(std::string_view s, std::size_t i) noexcept;

// Byte length of the white-space character that ends just before `s[end]`, 0 when none.
// `s` must be valid UTF-8 up to `end`.
std::size_t space_length_before(std::string_view s, std::size_t end) noexcept;

// `s` without white space at both ends (a view into `s`). Pure; valid UTF-8 expected.
std::string_view trim_unicode_space(std::string_view s) noexcept;

}  // namespace tevke::relay
