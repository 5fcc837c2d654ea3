// The read-ahead batch: texts in one string, items pointing into it.
#include "tevke/guide/guide_batch.h"

namespace tevke::guide {

// Records guide entries as flat data and plays them back later into another sink. The add calls
// pass their texts to keep(), which appends the bytes to one shared string and notes offset and
// length, and each call then pushes an item saying where its run of texts begins. Offsets are kept
// instead of views because the string may move as it grows. replay() reads the runs back by
// position, so it depends on the order in which the add calls stored them.
void GuideBatch::keep(std::string_view text) {
  pieces_.emplace_back(text_.size(), text.size());
  text_.append(text);
}

std::string_view GuideBatch::piece(std::size_t i) const {
  return std::string_view(text_).substr(pieces_[i].first, pieces_[i].second);
}

void GuideBatch::add_channel(std::string_view id, const std::vector<std::string>& names, std::string_view icon) {
  Item item;
  item.channel = true;
  item.first = static_cast<std::uint32_t>(pieces_.size());
  keep(id);
  keep(icon);
  for (const std::string& name : names) keep(name);
  // Two names give a count of 4: id, icon, then the names at first + 2 and first + 3, where
  // replay() looks for them.
  item.count = static_cast<std::uint32_t>(pieces_.size() - item.first);
  items_.push_back(item);
}

void GuideBatch::add_programme(std::string_view channel_id, std::int64_t start, std::int64_t stop,
                               std::string_view title, std::string_view subtitle, std::string_view desc,
                               std::string_view category) {
  Item item;
  item.start = start;
  item.stop = stop;
  item.first = static_cast<std::uint32_t>(pieces_.size());
  item.count = 5;
  keep(channel_id);
  keep(title);
  keep(subtitle);
  keep(desc);
  keep(category);
  items_.push_back(item);
}

void GuideBatch::replay(GuideSink& sink) const {
  std::vector<std::string> names;
  for (const Item& item : items_) {
    const std::size_t f = item.first;
    if (item.channel) {
      names.clear();
      for (std::size_t i = f + 2; i < f + item.count; ++i) names.emplace_back(piece(i));
      sink.add_channel(piece(f), names, piece(f + 1));
    } else {
      sink.add_programme(piece(f), item.start, item.stop, piece(f + 1), piece(f + 2), piece(f + 3), piece(f + 4));
    }
  }
}

void GuideBatch::clear() {
  text_.clear();
  pieces_.clear();
  items_.clear();
}

}  // namespace tevke::guide
