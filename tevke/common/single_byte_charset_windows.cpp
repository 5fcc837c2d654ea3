// Single-byte character sets on Windows: none beyond what readers know themselves yet.
#if defined(_WIN32)
#include "tevke/common/single_byte_charset.h"

namespace tevke {

std::optional<ByteCharacters> single_byte_charset(std::string_view) { return std::nullopt; }

}  // namespace tevke
#endif
