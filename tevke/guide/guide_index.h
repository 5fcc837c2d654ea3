// The compact programme index of one guide: channels with their programmes sorted by
// start (left in the arrays they were gathered into), texts stored in large blocks
// (titles, categories and names once each, interned), looked up by channel id or display
// name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tevke::guide {

// A text of the index: 0 is the empty text.
using TextId = std::uint32_t;

// One programme. Times are seconds since the epoch.
struct Programme {
  std::int64_t start = 0;
  std::int64_t stop = 0;
  TextId title = 0;
  TextId subtitle = 0;
  TextId desc = 0;
  TextId category = 0;
};

// The texts of an index by number, in chunks that never move: it grows without copying
// what it holds (a full-size guide numbers over a million texts, most of them
// descriptions). Not thread-safe while it grows.
class TextTable {
 public:
  TextTable() = default;
  TextTable(TextTable&& other) noexcept : chunks_(std::move(other.chunks_)), size_(std::exchange(other.size_, 0)) {}
  TextTable& operator=(TextTable&& other) noexcept {
    chunks_ = std::move(other.chunks_);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  std::string_view operator[](TextId id) const {
    const Entry& e = chunks_[id >> SHIFT][id & MASK];
    return {e.data, e.size};
  }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return chunks_.size() << SHIFT; }
  std::string_view back() const { return (*this)[static_cast<TextId>(size_ - 1)]; }
  void push_back(std::string_view text) {
    if ((size_ >> SHIFT) == chunks_.size()) chunks_.push_back(std::make_unique_for_overwrite<Entry[]>(CHUNK));
    chunks_[size_ >> SHIFT][size_ & MASK] = {text.data(), text.size()};
    ++size_;
  }
  // Empty, keeping its room.
  void clear() { size_ = 0; }
  // Lets go of chunks that hold nothing.
  void shrink_to_fit() { chunks_.resize((size_ + CHUNK - 1) >> SHIFT); }

 private:
  static constexpr unsigned SHIFT = 13;
  static constexpr std::size_t CHUNK = std::size_t{1} << SHIFT;  // 128 KiB of entries
  static constexpr std::size_t MASK = CHUNK - 1;
  struct Entry {  // trivial, so that a new chunk is not written before it is used
    const char* data;
    std::size_t size;
  };
  std::vector<std::unique_ptr<Entry[]>> chunks_;
  std::size_t size_ = 0;
};

// Built by GuideIndexBuilder, then immutable: every member function is const and safe
// from any number of threads. Movable, not copyable.
class GuideIndex {
 public:
  struct Channel {
    TextId id = 0;    // the guide's channel id
    TextId name = 0;  // the first display name (0 when none)
    TextId icon = 0;
    std::span<const Programme> programmes;  // sorted by start, no two with the same start; in programme_blocks_
  };

  GuideIndex() = default;
  GuideIndex(GuideIndex&&) noexcept = default;
  GuideIndex& operator=(GuideIndex&&) noexcept = default;

  // The channel for a playlist channel: its tvg-id exactly, then its tvg-id by match
  // key, then each of `names` by match key against every display name (and id) of the
  // guide. Null when none matches; empty keys match nothing.
  const Channel* find(std::string_view tvg_id, std::span<const std::string> names) const;

  // The programmes of a channel that overlap [from, to).
  std::span<const Programme> window(const Channel& channel, std::int64_t from, std::int64_t to) const;

  std::string_view text(TextId id) const { return id < texts_.size() ? texts_[id] : std::string_view(); }
  const std::vector<Channel>& channels() const { return channels_; }
  std::size_t programme_count() const { return programme_count_; }
  // Bytes held: texts, programmes, channels and lookup tables (an estimate of the
  // containers' own overheads included).
  std::size_t memory_bytes() const { return memory_bytes_; }

 private:
  friend class GuideIndexBuilder;
  std::vector<std::unique_ptr<char[]>> blocks_;  // the interned texts
  TextTable texts_;                              // into blocks_
  std::vector<std::vector<Programme>> programme_blocks_;  // each channel's programmes lie in one of these
  std::vector<Channel> channels_;
  std::unordered_map<std::string_view, std::uint32_t> by_id_;    // exact id -> channel
  std::unordered_map<std::string, std::uint32_t> by_key_;        // match key of id -> channel
  std::unordered_map<std::string, std::uint32_t> by_name_key_;   // match key of a name -> channel
  std::size_t programme_count_ = 0;
  std::size_t memory_bytes_ = 0;
};

// Gathers channels and programmes in any order and builds the index. Not thread-safe:
// one thread feeds it.
class GuideIndexBuilder {
 public:
  // `block_bytes`: the size of the blocks short texts are copied into.
  explicit GuideIndexBuilder(std::size_t block_bytes = std::size_t{1} << 20);

  // A <channel>: its id, display names and icon. A repeated id adds names (and an icon
  // when it had none).
  void add_channel(std::string_view id, const std::vector<std::string>& names, std::string_view icon);
  // A programme of the channel `channel_id` (declared or not). A stop at or before the
  // start is read as "until the next programme" (or one hour for the last).
  void add_programme(std::string_view channel_id, std::int64_t start, std::int64_t stop, std::string_view title,
                     std::string_view subtitle, std::string_view desc, std::string_view category);
  // Takes in all that `part` gathered, as if its channels and programmes had come here
  // in its order after everything before; `part` is left empty. Texts stored once in
  // `part` (descriptions) keep their place: its blocks become this builder's.
  void absorb(GuideIndexBuilder& part);

  std::size_t programme_count() const { return programme_count_; }
  std::size_t channel_count() const { return index_.channels_.size(); }

  // Sorts, drops repeated starts, builds the lookup tables; the builder is then empty.
  GuideIndex finish();

  // Back to empty, dropping all it gathered.
  void reset();

 private:
  // The text's id, the same for the same text (titles, categories, ids, names).
  TextId intern(std::string_view text);
  // The text stored once more, without looking for an equal one.
  TextId store(std::string_view text);
  // The channel numbered for an id, made when new; the first looks at the last one used.
  std::uint32_t channel_for(std::string_view id);
  std::uint32_t channel_for_new(std::string_view id);
  // Programmes of one channel that follow one another in one block: programmes_ (OWN) or
  // an array taken from a part.
  static constexpr std::uint32_t OWN = UINT32_MAX;
  struct Run {
    std::uint32_t channel = 0;
    std::uint32_t block = OWN;
    std::size_t offset = 0;
    std::size_t count = 0;
  };
  void add_run(const Run& run);

  const std::size_t block_bytes_;
  GuideIndex index_;
  std::unordered_map<std::string_view, TextId> interned_;
  std::vector<std::vector<TextId>> names_;  // every display name per channel
  // Programmes are never copied once stored: a part's array is taken whole, its texts
  // renumbered where it lies, so that joining the stretches of a shared read costs
  // little; finish() lets each channel's programmes be where its one run lies.
  std::vector<Programme> programmes_;            // added here, in the order they came
  std::size_t programmes_hint_ = 0;              // how many the last array taken from here held
  std::vector<std::vector<Programme>> taken_;    // the arrays of absorbed parts
  std::vector<Run> runs_;                        // every programme, in the order they came
  // The channel of the last programme: guides list a channel's programmes together.
  std::uint32_t last_channel_ = UINT32_MAX;
  // The block that short texts go into: not always the last one, since a long text gets
  // a block of its own.
  char* block_ = nullptr;
  std::size_t block_used_ = 0;
  std::size_t block_size_ = 0;
  std::size_t text_bytes_ = 0;
  std::size_t programme_count_ = 0;
};

}  // namespace tevke::guide
