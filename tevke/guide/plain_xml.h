// A reader of XML content in its plain form, without expat: for the bulk of a large guide,
// which is nothing but elements, quoted attributes and text.
#pragma once

#include <string_view>

namespace tevke::guide {

// What read_plain_xml() reports, in document order and as expat would report the same
// bytes: names and attribute values NUL-terminated (`attrs` runs name, value, name, value,
// and ends with a null), values and texts with their references replaced, line ends in
// texts made "\n" and blanks in values made spaces. A text may come in several calls,
// as it does from expat; only their concatenation is meaningful. The pointers are valid
// during the call only.
class PlainXmlHandler {
 public:
  virtual void start(const char* name, const char** attrs) = 0;
  virtual void end(const char* name) = 0;
  virtual void text(std::string_view text) = 0;

 protected:
  ~PlainXmlHandler() = default;
};

// Reads `content` (what stands between the tags of an open element: elements and text)
// when it is well-formed UTF-8 in the plain form: elements with ASCII names and quoted
// attributes, text, the five predefined entities and character references to characters
// other than controls. It declines, returning false, at the first thing of any other
// form or of doubtful form, well-formed or not: comments, CDATA sections, processing
// instructions, other entities (a DTD may declare them), a CR in an attribute value, an
// element left open or closed by another name, malformed UTF-8, a tag of over 1 MiB.
// What it reported before that point stands; the caller then reads the content again
// with expat, which gives the verdict. So wherever it returns true, expat would have
// found the same content well-formed and reported the same events, provided the
// document declares no defaults for attributes (an internal DTD), which this cannot see.
//
// Thread safety: none needed; it keeps no state between calls.
bool read_plain_xml(std::string_view content, PlainXmlHandler& handler);

}  // namespace tevke::guide
