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

std::span<const Programme> GuideIndex::window(const Channel& channel, std::int64_t from, std::int64_t to) const {
  const auto& list = channel.programmes;
  // The first programme starting at or after `from`, then back over those still running.
  auto first = std::lower_bound(list.begin(), list.end(), from,
                                [](const Programme& p, std::int64_t t) { return p.start < t; });
  while (first != list.begin() && std::prev(first)->stop > from) --first;
  auto last = std::lower_bound(first, list.end(), to, [](const Programme& p, std::int64_t t) { return p.start < t; });
  return {list.data() + (first - list.begin()), static_cast<std::size_t>(last - first)};
}

GuideIndexBuilder::GuideIndexBuilder(std::size_t block_bytes) : block_bytes_(std::max<std::size_t>(block_bytes, 64)) {
  index_.texts_.emplace_back();  // TextId 0: the empty text
}

void GuideIndexBuilder::reset() {
  index_ = GuideIndex();
  index_.texts_.emplace_back();
  interned_ = {};
  names_ = {};
  last_channel_ = UINT32_MAX;
  block_ = nullptr;
  block_used_ = block_size_ = text_bytes_ = programme_count_ = 0;
}

TextId GuideIndexBuilder::intern(std::string_view text) {
  if (text.empty()) return 0;
  if (auto it = interned_.find(text); it != interned_.end()) return it->second;
  const TextId id = store(text);
  interned_.emplace(index_.texts_.back(), id);
  return id;
}

TextId GuideIndexBuilder::store(std::string_view text) {
  if (text.empty()) return 0;
  char* place = nullptr;
  if (text.size() > block_bytes_ / 4) {
    index_.blocks_.push_back(std::make_unique_for_overwrite<char[]>(text.size()));
    place = index_.blocks_.back().get();
    text_bytes_ += text.size();
  } else {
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
  index_.texts_.emplace_back(place, text.size());
  return id;
}

std::uint32_t GuideIndexBuilder::channel_for(std::string_view id) {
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
  names_.emplace_back();
  index_.by_id_.emplace(index_.text(text), number);
  return number;
}

void GuideIndexBuilder::add_channel(std::string_view id, const std::vector<std::string>& names, std::string_view icon) {
  if (id.empty()) return;
  const std::uint32_t number = channel_for(id);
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
  index_.channels_[number].programmes.push_back(p);
  ++programme_count_;
}

void GuideIndexBuilder::absorb(GuideIndexBuilder& part) {
  GuideIndex& from = part.index_;
  // What each of the part's texts is called here: its interned texts are looked up (and
  // copied when new), the rest are taken where they lie.
  std::vector<TextId> here(from.texts_.size(), 0);
  for (const auto& [text, id] : part.interned_) here[id] = intern(text);
  for (std::size_t id = 1; id < from.texts_.size(); ++id) {
    if (here[id] != 0) continue;
    here[id] = static_cast<TextId>(index_.texts_.size());
    index_.texts_.push_back(from.texts_[id]);
  }
  for (auto& block : from.blocks_) index_.blocks_.push_back(std::move(block));
  text_bytes_ += part.text_bytes_;

  for (std::size_t c = 0; c < from.channels_.size(); ++c) {
    const GuideIndex::Channel& theirs = from.channels_[c];
    const std::uint32_t number = channel_for(index_.text(here[theirs.id]));
    GuideIndex::Channel& ours = index_.channels_[number];
    for (const TextId name : part.names_[c]) {
      if (ours.name == 0) ours.name = here[name];
      names_[number].push_back(here[name]);
    }
    if (ours.icon == 0 && theirs.icon != 0) ours.icon = here[theirs.icon];
    for (Programme p : theirs.programmes) {
      p.title = here[p.title];
      p.subtitle = here[p.subtitle];
      p.desc = here[p.desc];
      p.category = here[p.category];
      ours.programmes.push_back(p);
    }
  }
  programme_count_ += part.programme_count_;
  part.reset();
}

GuideIndex GuideIndexBuilder::finish() {
  interned_ = {};
  std::size_t programmes = 0;
  for (std::size_t i = 0; i < index_.channels_.size(); ++i) {
    auto& list = index_.channels_[i].programmes;
    std::stable_sort(list.begin(), list.end(), [](const Programme& a, const Programme& b) { return a.start < b.start; });
    list.erase(std::unique(list.begin(), list.end(),
                           [](const Programme& a, const Programme& b) { return a.start == b.start; }),
               list.end());
    for (std::size_t k = 0; k < list.size(); ++k) {
      if (list[k].stop > list[k].start) continue;
      list[k].stop = k + 1 < list.size() ? list[k + 1].start : list[k].start + LAST_LENGTH;
    }
    list.shrink_to_fit();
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
  std::size_t bytes = text_bytes_ + index_.texts_.capacity() * sizeof(std::string_view) +
                      index_.channels_.capacity() * sizeof(GuideIndex::Channel) + programmes * sizeof(Programme);
  bytes += (index_.by_id_.size() + index_.by_key_.size() + index_.by_name_key_.size()) * MAP_ENTRY;
  index_.memory_bytes_ = bytes;
  GuideIndex done = std::move(index_);
  reset();
  return done;
}

}  // namespace tevke::guide
