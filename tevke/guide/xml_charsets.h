// Documents in single-byte character sets for expat, which by itself reads only UTF-8,
// UTF-16, ISO-8859-1 and US-ASCII.
#pragma once

#include <expat.h>

#include <string>

namespace tevke::guide {

// Lets `parser` read a document whose declaration names a single-byte set the system
// knows ("ISO-8859-9", "windows-1254", "KOI8-R"; see single_byte_charset). A declared set
// it still cannot read stops the parser with XML_ERROR_UNKNOWN_ENCODING, and its name
// (printable ASCII, at most 40 characters) goes to `*refused` when that is not null;
// `refused` must outlive the parser.
void read_single_byte_charsets(XML_Parser parser, std::string* refused);

}  // namespace tevke::guide
