// The programme index: interning in blocks, per-channel sorting, lookups by id and name.
#include "tevke/guide/guide_index.h"

#include "tevke/guide/match_key.h"

#include <algorithm>
#include <cstring>

namespace tevke::guide {
namespace {

// What a programme lasts when the guide gives no stop and nothing follows it.
constexpr std::int64_t LAST_LENGTH = 3600;
// Rough cost of one entry of an unordered_map (node, bucket, hash), for memory_bytes.
constexpr std::size_t MAP_ENTRY = 48;

}  // namespace

// The exact id is tried before any key is computed. Each name is tried against the display-name
// keys and then the id keys before the next name gets its turn, so the order of `names` decides
// between several possible matches.
const GuideIndex::Channel* GuideIndex::find(std::string_view tvg_id, std::span<const std::string> names) const {
  if (!tvg_id.empty()) {
    if (auto it = by_id_.find(tvg_id); it != by_id_.end()) return &channels_[it->second];
    const std::string key = match_key(tvg_id);
    if (!key.empty()) {
      if (auto it = by_key_.find(key); it != by_key_.end()) return &channels_[it->second];
    }
  }
  for (const std::string& name : names) {
    const std::string key = match_key(name);
    if (key.empty()) continue;
    if (auto it = by_name_key_.find(key); it != by_name_key_.end()) return &channels_[it->second];
    if (auto it = by_key_.find(key); it != by_key_.end()) return &channels_[it->second];
  }
  return nullptr;
}

// Two binary searches over the sorted starts, with a step back in between. With programmes 0-10,
// 10-20 and 20-30 and the window [15, 25), the first search lands on 20, the step back takes in
// 10-20 because 20 > 15 and stops at 0-10, so two programmes are returned. The span points into
// the index's own arrays and is valid only as long as they are.
std::span<const Programme> GuideIndex::window(const Channel& channel, std::int64_t from, std::int64_t to) const {
  const auto& list = channel.programmes;
  // The first programme starting at or after `from`, then back over those still running.
  auto first = std::lower_bound(list.begin(), list.end(), from,
                                [](const Programme& p, std::int64_t t) { return p.start < t; });
  while (first != list.begin() && std::prev(first)->stop > from) --first;
  // Searching from `first` rather than from the beginning keeps the length from going negative,
  // even when `to` lies before `from`.
  auto last = std::lower_bound(first, list.end(), to, [](const Programme& p, std::int64_t t) { return p.start < t; });
  return {list.data() + (first - list.begin()), static_cast<std::size_t>(last - first)};
}

GuideIndexBuilder::GuideIndexBuilder(std::size_t block_bytes) : block_bytes_(std::max<std::size_t>(block_bytes, 64)) {
  index_.texts_.push_back({});  // TextId 0: the empty text
}

// absorb() and finish() end here after moving the contents out, so every field that refers to the
// old blocks or channels must be set back. programmes_hint_ is kept on purpose: it sizes the array
// when the builder is filled again.
void GuideIndexBuilder::reset() {
  // Its own texts' table keeps its room: a part that is reset and filled again (a stretch
  // of a shared read) does not ask the system for it again.
  TextTable texts = std::move(index_.texts_);
  texts.clear();
  index_ = GuideIndex();
  index_.texts_ = std::move(texts);
  index_.texts_.push_back({});
  interned_.clear();
  names_ = {};
  programmes_ = {};
  taken_ = {};
  runs_.clear();
  last_channel_ = UINT32_MAX;
  block_ = nullptr;
  block_used_ = block_size_ = text_bytes_ = programme_count_ = 0;
}

TextId GuideIndexBuilder::intern(std::string_view text) {
  if (text.empty()) return 0;
  if (auto it = interned_.find(text); it != interned_.end()) return it->second;
  const TextId id = store(text);
  // The key is the stored copy, not the caller's view, whose bytes may be gone by the next lookup.
  interned_.emplace(index_.texts_.back(), id);
  return id;
}

TextId GuideIndexBuilder::store(std::string_view text) {
  if (text.empty()) return 0;
  char* place = nullptr;
  // A text longer than a quarter block gets a block of its own, and block_ goes on being filled
  // afterwards. With blocks of 1 MiB the limit is 262144 bytes.
  if (text.size() > block_bytes_ / 4) {
    index_.blocks_.push_back(std::make_unique_for_overwrite<char[]>(text.size()));
    place = index_.blocks_.back().get();
    text_bytes_ += text.size();
  } else {
    // After a reset both counters are 0, so the first short text allocates a block. Later, the
    // tail given up in the old block is smaller than the text, hence less than a quarter block.
    if (block_size_ - block_used_ < text.size()) {
      index_.blocks_.push_back(std::make_unique_for_overwrite<char[]>(block_bytes_));
      block_ = index_.blocks_.back().get();
      block_used_ = 0;
      block_size_ = block_bytes_;
      text_bytes_ += block_bytes_;
    }
    place = block_ + block_used_;
    block_used_ += text.size();
  }
  std::memcpy(place, text.data(), text.size());
  const auto id = static_cast<TextId>(index_.texts_.size());
  index_.texts_.push_back({place, text.size()});
  return id;
}

std::uint32_t GuideIndexBuilder::channel_for(std::string_view id) {
  // The size check also rejects UINT32_MAX, the value that stands for no channel yet.
  if (last_channel_ < index_.channels_.size() && index_.text(index_.channels_[last_channel_].id) == id)
    return last_channel_;
  last_channel_ = channel_for_new(id);
  return last_channel_;
}

std::uint32_t GuideIndexBuilder::channel_for_new(std::string_view id) {
  const TextId text = intern(id);
  if (auto it = index_.by_id_.find(index_.text(text)); it != index_.by_id_.end()) return it->second;
  const auto number = static_cast<std::uint32_t>(index_.channels_.size());
  GuideIndex::Channel channel;
  channel.id = text;
  index_.channels_.push_back(std::move(channel));
  // names_ grows in step with channels_, so one channel number indexes both.
  names_.emplace_back();
  index_.by_id_.emplace(index_.text(text), number);
  return number;
}

void GuideIndexBuilder::add_channel(std::string_view id, const std::vector<std::string>& names, std::string_view icon) {
  if (id.empty()) return;
  const std::uint32_t number = channel_for(id);
  // The reference is taken after channel_for(), which may grow channels_ and move its elements;
  // intern() below leaves that vector alone.
  GuideIndex::Channel& channel = index_.channels_[number];
  for (const std::string& name : names) {
    if (name.empty()) continue;
    const TextId text = intern(name);
    if (channel.name == 0) channel.name = text;
    names_[number].push_back(text);
  }
  if (channel.icon == 0 && !icon.empty()) channel.icon = intern(icon);
}

void GuideIndexBuilder::add_programme(std::string_view channel_id, std::int64_t start, std::int64_t stop,
                                      std::string_view title, std::string_view subtitle, std::string_view desc,
                                      std::string_view category) {
  if (channel_id.empty()) return;
  const std::uint32_t number = channel_for(channel_id);
  Programme p;
  p.start = start;
  p.stop = stop;
  p.title = intern(title);
  p.subtitle = intern(subtitle);
  p.desc = store(desc);  // descriptions rarely repeat: not worth a table entry each
  p.category = intern(category);
  // A part filled again mostly holds as many as before: room for them at once.
  if (programmes_.capacity() == 0 && programmes_hint_ > 0) programmes_.reserve(programmes_hint_ + programmes_hint_ / 8);
  programmes_.push_back(p);
  // The run holds an offset, not a pointer, because programmes_ may move while it grows.
  add_run({number, OWN, programmes_.size() - 1, 1});
  ++programme_count_;
}

// A run of 3 at offset 7 followed by offset 10 of the same channel and block becomes a run of 4.
// The merging matters because finish() leaves a channel in place only when it has a single run.
void GuideIndexBuilder::add_run(const Run& run) {
  if (!runs_.empty()) {
    Run& last = runs_.back();
    if (last.channel == run.channel && last.block == run.block && last.offset + last.count == run.offset) {
      last.count += run.count;
      return;
    }
  }
  runs_.push_back(run);
}

// Works by translation tables: `here` maps the part's text ids to ours and `number` its channel
// numbers, and both must be complete before programmes and runs are rewritten through them.
void GuideIndexBuilder::absorb(GuideIndexBuilder& part) {
  GuideIndex& from = part.index_;
  // What each of the part's texts is called here: its interned texts are looked up (and
  // copied when new), the rest are taken where they lie.
  std::vector<TextId> here(from.texts_.size(), 0);
  for (const auto& [text, id] : part.interned_) here[id] = intern(text);
  for (std::size_t id = 1; id < from.texts_.size(); ++id) {
    // A non-empty text never gets id 0, so 0 marks the texts that were stored without interning.
    if (here[id] != 0) continue;
    here[id] = static_cast<TextId>(index_.texts_.size());
    index_.texts_.push_back(from.texts_[static_cast<TextId>(id)]);
  }
  // Moving the owning pointers leaves the bytes where they are, so the views copied above stay
  // valid, and so does our own block_, though it may no longer belong to the last block.
  for (auto& block : from.blocks_) index_.blocks_.push_back(std::move(block));
  text_bytes_ += part.text_bytes_;

  std::vector<std::uint32_t> number(from.channels_.size());
  for (std::size_t c = 0; c < from.channels_.size(); ++c) {
    const GuideIndex::Channel& theirs = from.channels_[c];
    number[c] = channel_for(index_.text(here[theirs.id]));
    GuideIndex::Channel& ours = index_.channels_[number[c]];
    for (const TextId name : part.names_[c]) {
      if (ours.name == 0) ours.name = here[name];
      names_[number[c]].push_back(here[name]);
    }
    if (ours.icon == 0 && theirs.icon != 0) ours.icon = here[theirs.icon];
  }
  // The part's arrays become ours, their texts renumbered where they lie.
  const auto renumber = [&](std::vector<Programme>& list) {
    for (Programme& p : list) {
      p.title = here[p.title];
      p.subtitle = here[p.subtitle];
      p.desc = here[p.desc];
      p.category = here[p.category];
    }
  };
  const auto first_taken = static_cast<std::uint32_t>(taken_.size());
  for (std::vector<Programme>& list : part.taken_) {
    renumber(list);
    taken_.push_back(std::move(list));
  }
  const auto own = static_cast<std::uint32_t>(taken_.size());
  if (!part.programmes_.empty()) {
    // Noted before the array is moved away; the reset() at the end keeps it.
    part.programmes_hint_ = part.programmes_.size();
    renumber(part.programmes_);
    taken_.push_back(std::move(part.programmes_));
  }
  for (Run run : part.runs_) {
    run.channel = number[run.channel];
    // With 2 arrays already here and a part holding 3 taken ones plus its own, blocks 0 to 2
    // become 2 to 4 and OWN becomes 5. A channel continued across the join thus gets a second run,
    // as the blocks differ.
    run.block = run.block == OWN ? own : first_taken + run.block;
    add_run(run);
  }
  programme_count_ += part.programme_count_;
  part.reset();
}

GuideIndex GuideIndexBuilder::finish() {
  interned_ = {};
  // Each channel's programmes: where its one run lies, or, for a channel whose
  // programmes came in several runs, gathered into an array of their own in the order
  // they came.
  const std::size_t channels = index_.channels_.size();
  const auto own = static_cast<std::uint32_t>(taken_.size());
  taken_.push_back(std::move(programmes_));
  std::vector<std::uint32_t> runs(channels, 0);
  std::vector<std::size_t> size(channels, 0);
  for (Run& run : runs_) {
    if (run.block == OWN) run.block = own;
    ++runs[run.channel];
    size[run.channel] += run.count;
  }
  std::vector<Programme*> begin(channels, nullptr);
  std::size_t spread = 0;
  for (std::size_t i = 0; i < channels; ++i) spread += runs[i] > 1 ? size[i] : 0;
  // Sized once in full, because begin[] is about to point into it and growth would break those
  // pointers. A channel with runs of 40 and 2 takes 42 places; channels with one run take none.
  std::vector<Programme> gathered(spread);
  for (std::size_t i = 0, at = 0; i < channels; ++i) {
    if (runs[i] < 2) continue;
    begin[i] = gathered.data() + at;
    at += size[i];
  }
  std::vector<std::size_t> filled(channels, 0);
  for (const Run& run : runs_) {
    Programme* from = taken_[run.block].data() + run.offset;
    if (runs[run.channel] == 1) {
      begin[run.channel] = from;
    } else {
      std::copy_n(from, run.count, begin[run.channel] + filled[run.channel]);
      filled[run.channel] += run.count;
    }
  }
  runs_ = {};
  // Moving a vector hands over its buffer, so the pointers in begin[] still hold.
  if (!gathered.empty()) taken_.push_back(std::move(gathered));
  std::size_t stored = 0;
  for (const auto& block : taken_) stored += block.size();

  std::size_t programmes = 0;
  const auto earlier = [](const Programme& a, const Programme& b) { return a.start < b.start; };
  for (std::size_t i = 0; i < channels; ++i) {
    // A channel without programmes has a null start and size 0, and ends up with an empty span.
    Programme* const first = begin[i];
    Programme* last = first + size[i];
    // The sort must be stable: among equal starts the programme that came first stays in front,
    // and that is the one std::unique keeps.
    if (!std::is_sorted(first, last, earlier)) std::stable_sort(first, last, earlier);
    // A repeated start leaves its place unused at the end of the channel's stretch.
    last = std::unique(first, last, [](const Programme& a, const Programme& b) { return a.start == b.start; });
    const std::span<Programme> list(first, static_cast<std::size_t>(last - first));
    for (std::size_t k = 0; k < list.size(); ++k) {
      if (list[k].stop > list[k].start) continue;
      // Done after sorting and dropping repeats, so the next start is truly later. With starts
      // 1000 and 2800 and both stops 0, the stops become 2800 and 6400.
      list[k].stop = k + 1 < list.size() ? list[k + 1].start : list[k].start + LAST_LENGTH;
    }
    index_.channels_[i].programmes = list;
    programmes += list.size();

    const auto number = static_cast<std::uint32_t>(i);
    const std::string id_key = match_key(index_.text(index_.channels_[i].id));
    if (!id_key.empty()) index_.by_key_.emplace(id_key, number);  // the first channel keeps a key
    for (const TextId name : names_[i]) {
      const std::string key = match_key(index_.text(name));
      if (!key.empty()) index_.by_name_key_.emplace(key, number);
    }
  }
  names_ = {};
  index_.programme_count_ = programmes;
  index_.texts_.shrink_to_fit();
  index_.channels_.shrink_to_fit();
  // Measured after shrinking, so the capacities are near what is really kept. `stored` counts
  // whole arrays, including places left behind by gathered channels and repeated starts.
  std::size_t bytes = text_bytes_ + index_.texts_.capacity() * sizeof(std::string_view) +
                      index_.channels_.capacity() * sizeof(GuideIndex::Channel) + stored * sizeof(Programme);
  bytes += (index_.by_id_.size() + index_.by_key_.size() + index_.by_name_key_.size()) * MAP_ENTRY;
  index_.memory_bytes_ = bytes;
  // The outer vector is moved whole, which keeps the inner buffers in place for the spans already
  // set in the channels.
  index_.programme_blocks_ = std::move(taken_);
  GuideIndex done = std::move(index_);
  // Must follow the move: it gives the emptied text table its entry 0 again.
  reset();
  return done;
}

}  // namespace tevke::guide
