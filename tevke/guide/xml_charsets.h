// Documents in single-byte character sets for expat, which by itself reads only UTF-8,
// UTF-16, ISO-8859-1 and US-ASCII.
#pragma once

#include <expat.h>

#include "tevke/common/single_byte_charset.h"

#include <optional>
#include <string>
#include <string_view>

namespace tevke::guide {

// The characters of the single-byte set called `name` as guides are read in it: those
// single_byte_charset gives, with bytes 0x80-0x9F that the set leaves undefined read as
// the control characters of the same number (as browsers read windows-1252 and its kin).
// None when the system does not know the set, when it is not one byte per character, or
// when the bytes of markup do not stand for themselves in it. Thread-safe.
std::optional<ByteCharacters> xml_single_byte_set(std::string_view name);

// Lets `parser` read a document whose declaration names a single-byte set the system
// knows ("ISO-8859-9", "windows-1254", "KOI8-R"; see single_byte_charset). A declared set
// it still cannot read stops the parser with XML_ERROR_UNKNOWN_ENCODING, and its name
// (printable ASCII, at most 40 characters) goes to `*refused` when that is not null;
// `refused` must outlive the parser.
void read_single_byte_charsets(XML_Parser parser, std::string* refused);

}  // namespace tevke::guide
