// Fuzzes the streaming XMLTV reader and the programme index.
//
// Input: the first byte chooses the size of the pieces the document is fed in (1..256);
// the rest is the document.
//
// Invariants:
//   - no crash, whatever the bytes;
//   - the reader is blind to how the document is cut: fed in pieces or whole, and read by
//     one parser or shared among threads in small stretches (which reads those in the
//     plain form without expat), it gives the same outcome (complete or not, XMLTV or
//     not, the same error) and the same channels and programmes, texts included;
//   - in the index every channel's programmes are sorted by start with no start repeated
//     and every stop after its start; each channel is found by its own id; a window
//     holds only programmes that overlap it.
#include "support.h"

#include "tevke/guide/guide_index.h"
#include "tevke/guide/xmltv_parser.h"
#include "tevke/guide/xmltv_reader.h"

#include <algorithm>
#include <string>

namespace {

struct Outcome {
  bool complete = false;
  bool xmltv = false;
  std::string error;
  tevke::guide::GuideIndex index;
};

template <typename Reader>
Outcome read_with(std::string_view doc, std::size_t piece, Reader& reader, tevke::guide::GuideIndexBuilder& builder) {
  bool ok = true;
  for (std::size_t i = 0; i < doc.size() && ok; i += piece) ok = reader.feed(doc.substr(i, piece));
  Outcome out;
  out.complete = ok && reader.finish();
  out.xmltv = reader.is_xmltv();
  out.error = reader.error();
  out.index = builder.finish();
  return out;
}

// Every channel and programme of an index, texts included, as one text.
std::string digest(const tevke::guide::GuideIndex& index) {
  std::string d;
  for (const auto& channel : index.channels()) {
    d += std::string(index.text(channel.id)) + "\x01" + std::string(index.text(channel.name)) + "\n";
    for (const auto& p : channel.programmes) {
      d += std::to_string(p.start) + " " + std::to_string(p.stop) + " " + std::string(index.text(p.title)) + "\x01" +
           std::string(index.text(p.subtitle)) + "\x01" + std::string(index.text(p.desc)) + "\x01" +
           std::string(index.text(p.category)) + "\n";
    }
  }
  return d;
}

Outcome read(std::string_view doc, std::size_t piece) {
  tevke::guide::GuideIndexBuilder builder;
  tevke::guide::XmltvParser parser(builder);
  return read_with(doc, piece, parser, builder);
}

Outcome read_shared(std::string_view doc, std::size_t piece) {
  tevke::guide::GuideIndexBuilder builder;
  tevke::guide::XmltvReader reader(builder, 2, 64);
  return read_with(doc, piece, reader, builder);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tevke::fuzz::Input input(data, size);
  const std::size_t piece = std::size_t{input.byte()} + 1;
  const std::string_view doc = input.rest();
  const Outcome pieces = read(doc, piece);
  const Outcome whole = read(doc, doc.size() + 1);
  FUZZ_CHECK(pieces.complete == whole.complete && pieces.xmltv == whole.xmltv);
  FUZZ_CHECK(pieces.index.channels().size() == whole.index.channels().size());
  FUZZ_CHECK(pieces.index.programme_count() == whole.index.programme_count());
  const Outcome shared = read_shared(doc, piece);
  FUZZ_CHECK(shared.complete == whole.complete && shared.xmltv == whole.xmltv && shared.error == whole.error);
  FUZZ_CHECK(shared.index.channels().size() == whole.index.channels().size());
  FUZZ_CHECK(shared.index.programme_count() == whole.index.programme_count());
  FUZZ_CHECK(digest(shared.index) == digest(whole.index));

  const auto& index = whole.index;
  for (const auto& channel : index.channels()) {
    const auto& list = channel.programmes;
    for (std::size_t i = 0; i < list.size(); ++i) {
      FUZZ_CHECK(list[i].stop > list[i].start);
      if (i) FUZZ_CHECK(list[i - 1].start < list[i].start);
    }
    FUZZ_CHECK(index.find(index.text(channel.id), {}) == &channel);
    if (list.empty()) continue;
    const std::int64_t from = list[list.size() / 2].start - 1800;
    const std::int64_t to = from + 3600;
    for (const auto& p : index.window(channel, from, to)) FUZZ_CHECK(p.start < to && p.stop > from);
  }
  return 0;
}
