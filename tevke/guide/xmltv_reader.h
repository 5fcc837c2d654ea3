// A whole XMLTV document read on several cores: the stream is cut between children of
// the root, the stretches are parsed side by side, and what they hold reaches the sink in
// the document's order, exactly as one parser reading from start to end would give it.
#pragma once

#include "tevke/guide/guide_index.h"
#include "tevke/guide/xmltv_parser.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tevke::guide {

// The same contract as XmltvParser (feed, finish and the questions after them give what a
// single XmltvParser over the whole document gives, error lines included), so that the
// caller never knows how the work was shared.
//
// How: once the root element is known, bytes are gathered into stretches of about
// `stretch` bytes, each ending just before a "<programme" or "<channel" tag. Each stretch
// is parsed on a worker thread by a parser of its own that reads the document's prologue
// and an opening root first and a closing root after it, into a builder of its own. A
// stretch that parses cleanly so is proof that it lies between children of the root (a
// cut inside a comment, CDATA section or nested element leaves its stretch or the one
// before it broken). The stretches' builders are absorbed into the sink in order; at the
// first stretch that does not parse, the rest of the document, from that stretch on, is
// read by one resumed parser on the calling thread (so a broken or cut-off guide reads
// exactly as before, and keeps what came before the fault). A stretch in the middle of a
// document in UTF-8 without an internal DTD is first read without expat
// (XmltvParser::read_plain), and by expat only when that declines it.
//
// Memory: at most `workers + 2` stretches and what was read from them are held at once.
//
// Thread safety: one thread calls feed() and finish() and the questions, and the sink is
// only ever called from that thread. The workers are the reader's own; the destructor
// stops and joins them.
class XmltvReader {
 public:
  // `workers`: threads that parse side by side; with fewer than 2 (or a document smaller
  // than one stretch) the reader is one plain parser.
  explicit XmltvReader(GuideIndexBuilder& sink, unsigned workers = default_workers(), std::size_t stretch = 1u << 20);
  ~XmltvReader();
  XmltvReader(const XmltvReader&) = delete;
  XmltvReader& operator=(const XmltvReader&) = delete;

  // The threads worth using on this machine: its cores, at most 4.
  static unsigned default_workers();

  bool feed(std::string_view data);
  bool finish();

  bool is_xmltv() const;
  bool empty() const;
  const std::string& error() const;
  bool cut_off() const;
  const std::string& unread_charset() const;
  // Stretches joined so far that were read without expat (see read_plain).
  std::size_t plain_stretches() const { return plain_stretches_; }

 private:
  // The text blocks of a stretch's builder: they become the index's, so they are small.
  static constexpr std::size_t PART_BLOCK = 64 * 1024;
  enum class Place { First, Middle, Last };
  struct Stretch {
    std::string bytes;
    Place place = Place::Middle;
    GuideIndexBuilder part{PART_BLOCK};
    std::uint64_t lines = 0;  // line breaks in `bytes`
    bool done = false;        // guarded by lock_
    bool ok = false;          // guarded by lock_
    bool plain = false;       // guarded by lock_: read without expat
  };

  // Gathering until the root is known, then sharing work, then (after a fault, or when
  // stretches cannot be cut) one parser on the calling thread.
  enum class Mode { Gathering, Sharing, Single };

  void work();
  // Parses one stretch into its builder; true when it parsed cleanly. `plain`: it was
  // read without expat.
  bool parse(Stretch& stretch, bool& plain) const;
  // Finds the root in gathered_; false when sharing is not possible.
  bool find_prologue();
  // Cuts gathered_ into stretches as long as they reach `stretch_` bytes.
  void cut_stretches();
  std::unique_ptr<Stretch> spare_stretch();
  void send(std::unique_ptr<Stretch> stretch);
  // Absorbs finished stretches from the front, waiting while more than `most_held` are
  // out.
  void collect(std::size_t most_held);
  // Reads the rest in one parser, from the stretch at the front (or the start).
  void go_single();

  GuideIndexBuilder& sink_;
  const unsigned worker_count_;
  const std::size_t stretch_;
  Mode mode_ = Mode::Gathering;
  std::unique_ptr<XmltvParser> single_;  // in Mode::Single
  std::string gathered_;                 // bytes not yet sent to a stretch
  std::string prologue_;                 // the document's bytes before its root
  bool plain_ = false;                   // middle stretches may be read in the plain form; set before any is sent
  std::size_t scanned_ = 0;              // gathered_ holds no place to cut below this
  bool first_sent_ = false;              // the stretch with the document's start is out
  std::uint64_t lines_joined_ = 0;       // line breaks in every stretch absorbed
  bool broken_ = false;                  // feed() or finish() reported a fault
  std::size_t plain_stretches_ = 0;
  std::string none_;                     // the empty text that error() and unread_charset() give while sharing

  std::mutex lock_;
  std::condition_variable work_ready_;
  std::condition_variable work_done_;
  std::vector<std::unique_ptr<Stretch>> spare_;  // absorbed, kept for their buffers
  std::deque<std::unique_ptr<Stretch>> order_;  // the calling thread's; a stretch's flags are guarded by lock_
  std::deque<Stretch*> queue_;                  // guarded by lock_: not yet taken by a worker
  bool stopping_ = false;                       // guarded by lock_
  std::vector<std::thread> workers_;
};

}  // namespace tevke::guide
