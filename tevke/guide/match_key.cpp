// Matching keys through utf8proc: decompose, fold case, strip marks, keep letters and digits.
#include "tevke/guide/match_key.h"

#include "tevke/common/utf8.h"

#include <utf8proc.h>

#include <cstdlib>

namespace tevke::guide {

// Text with no letters or digits, such as "+++", gives an empty key, as does a failed mapping.
std::string match_key(std::string_view text) {
  std::string out;
  if (text.empty()) return out;
  const std::string valid = utf8_valid(text) ? std::string(text) : utf8_lossy(text);
  utf8proc_uint8_t* mapped = nullptr;
  // Decomposing splits an accented letter into its base and marks, which lets the mark stripping
  // leave the base: "Ç" becomes "c" and a cedilla, then "c".
  const auto options = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_CASEFOLD |
                                                       UTF8PROC_STRIPMARK | UTF8PROC_IGNORE);
  const utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                                          static_cast<utf8proc_ssize_t>(valid.size()), &mapped, options);
  if (n < 0 || !mapped) return out;
  out.reserve(static_cast<std::size_t>(n));
  utf8proc_ssize_t pos = 0;
  while (pos < n) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t len = utf8proc_iterate(mapped + pos, n - pos, &cp);
    if (len <= 0) break;
    pos += len;
    if (cp == 0x131) cp = 'i';  // dotless i: its dotted capital folds to "i" already
    const auto category = utf8proc_category(cp);
    // Both range tests rely on utf8proc numbering the letter categories, and the number
    // categories, consecutively.
    const bool letter = category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_LO;
    const bool digit = category >= UTF8PROC_CATEGORY_ND && category <= UTF8PROC_CATEGORY_NO;
    if (letter || digit) append_utf8(out, static_cast<char32_t>(cp));
  }
  // utf8proc_map allocates its result with malloc and leaves freeing it to the caller.
  std::free(mapped);
  return out;
}

}  // namespace tevke::guide
