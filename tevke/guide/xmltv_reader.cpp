// Shared XMLTV reading: stretches cut between children of the root, parsed by workers,
// joined in order, and one resumed parser after the first stretch that does not parse.
#include "tevke/guide/xmltv_reader.h"

#include "tevke/common/text.h"
#include "tevke/guide/xml_charsets.h"

#include <expat.h>
#include <string.h>  // memrchr

#include <algorithm>
#include <cstring>
#include <system_error>

namespace tevke::guide {
namespace {

// A longer prologue (a large internal DTD) is read by one parser: every stretch would
// read it again.
constexpr std::size_t PROLOGUE_LIMIT = 64 * 1024;
// Gathered bytes without a place to cut, in stretches: the rest is read by one parser.
constexpr std::size_t UNCUT_LIMIT = 8;
// Bytes at the end of what was searched that are searched again (a tag may be split).
constexpr std::size_t TAG_SPAN = 16;

// "<name" followed by a blank, ">" or "/" at `at`.
bool tag_at(std::string_view s, std::size_t at, std::string_view name) {
  if (s.size() < at + 2 + name.size() || s.compare(at + 1, name.size(), name) != 0) return false;
  const char c = s[at + 1 + name.size()];
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '>' || c == '/';
}

// The document's children may be read in the plain form: it is in UTF-8 (declares no
// other set; a UTF-16 prologue has no ASCII "encoding") and has no internal DTD, whose
// entities and attribute defaults only expat knows. Decided on the whole prologue, so a
// "[" or "encoding" in a comment there only costs the fast path.
bool plain_prologue(std::string_view prologue) {
  if (prologue.find('[') != std::string_view::npos || prologue.find('\0') != std::string_view::npos) return false;
  const std::size_t at = prologue.find("encoding");
  if (at == std::string_view::npos) return true;
  std::size_t i = at + 8;
  while (i < prologue.size() && (prologue[i] == ' ' || prologue[i] == '=' || prologue[i] == '\t')) ++i;
  if (i >= prologue.size() || (prologue[i] != '"' && prologue[i] != '\'')) return false;
  const std::size_t close = prologue.find(prologue[i], i + 1);
  if (close == std::string_view::npos) return false;
  return ascii_lower(prologue.substr(i + 1, close - i - 1)) == "utf-8";
}

struct RootProbe {
  XML_Parser parser = nullptr;
  XML_Index at = -1;  // where the root element's tag begins
  bool tv = false;
};

void on_root(void* self, const char* name, const char**) {
  auto* probe = static_cast<RootProbe*>(self);
  probe->at = XML_GetCurrentByteIndex(probe->parser);
  probe->tv = std::strcmp(name, "tv") == 0;
  XML_StopParser(probe->parser, XML_FALSE);
}

}  // namespace

unsigned XmltvReader::default_workers() { return std::clamp(std::thread::hardware_concurrency(), 1u, 4u); }

XmltvReader::XmltvReader(GuideIndexBuilder& sink, unsigned workers, std::size_t stretch)
    : sink_(sink), worker_count_(workers), stretch_(std::max<std::size_t>(stretch, 64)) {
  if (worker_count_ < 2) go_single();
}

XmltvReader::~XmltvReader() {
  {
    std::lock_guard lock(lock_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void XmltvReader::work() {
  std::unique_lock lock(lock_);
  while (true) {
    work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Stretch* stretch = queue_.front();
    queue_.pop_front();
    lock.unlock();
    bool ok = false;
    bool plain = false;
    try {
      ok = parse(*stretch, plain);
    } catch (...) {
      ok = false;  // read again by the calling thread, where a failure can propagate
    }
    lock.lock();
    stretch->done = true;
    stretch->ok = ok;
    stretch->plain = plain;
    work_done_.notify_all();
  }
}

bool XmltvReader::parse(Stretch& stretch, bool& plain) const {
  stretch.lines = xml_line_breaks(stretch.bytes);
  if (plain_ && stretch.place == Place::Middle) {
    XmltvParser reader(stretch.part);
    plain = reader.read_plain(stretch.bytes);
    if (plain) return true;
    stretch.part.reset();
  }
  XmltvParser parser(stretch.part);
  if (stretch.place != Place::First) parser.resume(prologue_, 0);
  if (!parser.feed(stretch.bytes)) return false;
  if (stretch.place != Place::Last && !parser.feed("</tv>")) return false;
  return parser.finish();
}

bool XmltvReader::find_prologue() {
  RootProbe probe;
  probe.parser = XML_ParserCreate(nullptr);
  if (!probe.parser) return false;
  XML_SetUserData(probe.parser, &probe);
  XML_SetStartElementHandler(probe.parser, &on_root);
  XML_SetParamEntityParsing(probe.parser, XML_PARAM_ENTITY_PARSING_NEVER);
  read_single_byte_charsets(probe.parser, nullptr);
  XML_Parse(probe.parser, gathered_.data(), static_cast<int>(gathered_.size()), XML_FALSE);
  XML_ParserFree(probe.parser);
  if (probe.at < 0 || !probe.tv || static_cast<std::size_t>(probe.at) > PROLOGUE_LIMIT) return false;
  prologue_ = gathered_.substr(0, static_cast<std::size_t>(probe.at));
  plain_ = plain_prologue(prologue_);
  return true;
}

void XmltvReader::cut_stretches() {
  while (mode_ == Mode::Sharing && gathered_.size() >= stretch_) {
    // The last "<programme" or "<channel" tag, searched from the end down to where an
    // earlier search ended; the first stretch keeps the prologue and the root's tag.
    const std::size_t low = std::max(scanned_, first_sent_ ? std::size_t{1} : prologue_.size() + 1);
    std::size_t cut = 0;
    for (std::size_t end = gathered_.size(); end > low;) {
      const void* found = ::memrchr(gathered_.data() + low, '<', end - low);
      if (!found) break;
      const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - gathered_.data());
      if (tag_at(gathered_, at, "programme") || tag_at(gathered_, at, "channel")) {
        cut = at;
        break;
      }
      end = at;
    }
    if (cut == 0) {
      scanned_ = gathered_.size() > TAG_SPAN ? gathered_.size() - TAG_SPAN : 0;
      if (gathered_.size() < UNCUT_LIMIT * stretch_) return;
      collect(0);
      if (mode_ == Mode::Sharing) go_single();
      return;
    }
    scanned_ = 0;
    // The rest stays gathered before the stretch goes out (a stretch that fails hands
    // everything still here to the one parser); buffers go round, not back to the heap.
    std::unique_ptr<Stretch> stretch = spare_stretch();
    stretch->bytes.assign(gathered_, cut);
    stretch->bytes.swap(gathered_);
    stretch->bytes.resize(cut);
    stretch->place = first_sent_ ? Place::Middle : Place::First;
    send(std::move(stretch));
  }
}

std::unique_ptr<XmltvReader::Stretch> XmltvReader::spare_stretch() {
  if (spare_.empty()) return std::make_unique<Stretch>();
  std::unique_ptr<Stretch> stretch = std::move(spare_.back());
  spare_.pop_back();
  return stretch;
}

void XmltvReader::send(std::unique_ptr<Stretch> stretch) {
  try {
    while (workers_.size() < worker_count_) workers_.emplace_back([this] { work(); });
  } catch (const std::system_error&) {
    // No thread to be had: those that started share the work, and with none at all the
    // stretch counts as failed, so that one parser here reads on.
  }
  first_sent_ = true;
  {
    std::lock_guard lock(lock_);
    stretch->ok = stretch->plain = false;
    stretch->done = workers_.empty();
    if (!workers_.empty()) queue_.push_back(stretch.get());
  }
  order_.push_back(std::move(stretch));
  work_ready_.notify_one();
  collect(worker_count_ + 1);
}

void XmltvReader::collect(std::size_t most_held) {
  while (mode_ == Mode::Sharing && !order_.empty()) {
    Stretch& front = *order_.front();
    bool ok = false;
    bool plain = false;
    {
      std::unique_lock lock(lock_);
      if (!front.done && order_.size() <= most_held) return;
      work_done_.wait(lock, [&] { return front.done; });
      ok = front.ok;
      plain = front.plain;
    }
    if (!ok) {
      go_single();
      return;
    }
    plain_stretches_ += plain ? 1 : 0;
    sink_.absorb(front.part);
    lines_joined_ += front.lines;
    front.bytes.clear();
    spare_.push_back(std::move(order_.front()));
    order_.pop_front();
  }
}

void XmltvReader::go_single() {
  {
    // Stretches not yet taken are never parsed; those being parsed are waited for, as
    // their bytes are read again below.
    std::unique_lock lock(lock_);
    for (Stretch* stretch : queue_) stretch->done = true;
    queue_.clear();
    work_done_.wait(lock, [this] {
      return std::all_of(order_.begin(), order_.end(), [](const auto& s) { return s->done; });
    });
  }
  const bool at_start = order_.empty() ? !first_sent_ : order_.front()->place == Place::First;
  mode_ = Mode::Single;
  single_ = std::make_unique<XmltvParser>(sink_);
  if (!at_start) single_->resume(prologue_, lines_joined_);
  bool ok = true;
  for (const auto& stretch : order_) ok = ok && single_->feed(stretch->bytes);
  order_.clear();
  ok = ok && single_->feed(gathered_);
  gathered_ = std::string();
  broken_ = !ok;
}

bool XmltvReader::feed(std::string_view data) {
  while (!broken_ && !data.empty()) {
    if (mode_ == Mode::Single) {
      broken_ = !single_->feed(data);
      break;
    }
    const std::size_t n = std::min(data.size(), stretch_);
    gathered_.append(data.substr(0, n));
    data.remove_prefix(n);
    if (mode_ == Mode::Gathering) {
      if (gathered_.size() < stretch_) continue;
      if (!find_prologue()) {
        go_single();
        continue;
      }
      mode_ = Mode::Sharing;
    }
    cut_stretches();
  }
  return !broken_;
}

bool XmltvReader::finish() {
  if (mode_ == Mode::Gathering || (mode_ == Mode::Sharing && !first_sent_)) go_single();
  if (mode_ == Mode::Sharing) {
    std::unique_ptr<Stretch> last = spare_stretch();
    last->bytes.swap(gathered_);
    last->place = Place::Last;
    send(std::move(last));
    collect(0);
    spare_.clear();
  }
  if (mode_ == Mode::Single && !broken_) broken_ = !single_->finish();
  return !broken_;
}

bool XmltvReader::is_xmltv() const { return single_ ? single_->is_xmltv() : mode_ == Mode::Sharing; }

bool XmltvReader::empty() const { return single_ ? single_->empty() : mode_ == Mode::Gathering; }

const std::string& XmltvReader::error() const { return single_ ? single_->error() : none_; }

bool XmltvReader::cut_off() const { return single_ && single_->cut_off(); }

const std::string& XmltvReader::unread_charset() const { return single_ ? single_->unread_charset() : none_; }

}  // namespace tevke::guide
