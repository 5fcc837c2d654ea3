// Fuzzes the plain-form XML reader against expat.
//
// Input: the content of an element (any bytes).
//
// Invariants:
//   - no crash, whatever the bytes;
//   - wherever the plain reader reads the content through, expat finds it well-formed
//     inside an element and reports the same elements, attributes and texts (texts
//     compared whole between two tags, since either may report one in several pieces).
#include "support.h"

#include "tevke/guide/plain_xml.h"

#include <expat.h>

#include <string>

namespace {

// Everything reported, as one text.
struct Log final : tevke::guide::PlainXmlHandler {
  std::string events;
  std::string pending;
  int depth = 0;  // of expat's own wrapping element: its tags are not logged
  void flush() {
    if (!pending.empty()) events += "[" + pending + "]";
    pending.clear();
  }
  void start(const char* name, const char** attrs) override {
    flush();
    events += "<" + std::string(name);
    for (std::size_t i = 0; attrs[i]; i += 2) events += " " + std::string(attrs[i]) + "=" + attrs[i + 1] + "\x01";
    events += ">";
  }
  void end(const char* name) override {
    flush();
    events += "</" + std::string(name) + ">";
  }
  void text(std::string_view text) override { pending += text; }
};

void on_start(void* self, const char* name, const char** attrs) {
  auto* log = static_cast<Log*>(self);
  if (log->depth++ > 0) log->start(name, attrs);
}

void on_end(void* self, const char* name) {
  auto* log = static_cast<Log*>(self);
  if (--log->depth > 0) log->end(name);
}

void on_text(void* self, const char* text, int length) {
  static_cast<Log*>(self)->text(std::string_view(text, static_cast<std::size_t>(length)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  Log plain;
  if (!tevke::guide::read_plain_xml(content, plain)) return 0;
  plain.flush();

  Log expat;
  XML_Parser parser = XML_ParserCreate(nullptr);
  XML_SetUserData(parser, &expat);
  XML_SetElementHandler(parser, &on_start, &on_end);
  XML_SetCharacterDataHandler(parser, &on_text);
  const std::string doc = "<r>" + std::string(content) + "</r>";
  const bool ok = XML_Parse(parser, doc.data(), static_cast<int>(doc.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(parser);
  FUZZ_CHECK(ok);
  expat.flush();
  FUZZ_CHECK(plain.events == expat.events);
  return 0;
}
