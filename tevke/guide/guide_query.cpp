// The guide route's answer: matching, windowing and merging across guides.
#include "tevke/guide/guide_query.h"

#include "tevke/common/utf8.h"

#include <algorithm>
#include <chrono>

namespace tevke::guide {

// Turns channel requests into search terms and answers them with one JSON reply drawn from several
// guides. parse_channel_ask() splits a request at each '|', and guide_window() looks the resulting
// id and names up in every guide's index, in list order. Earlier guides take precedence and later
// ones only fill the gaps between their programmes. Times are seconds in the request and the
// indexes but milliseconds in the reply.
ChannelAsk parse_channel_ask(std::string_view text) {
  ChannelAsk ask;
  ask.key = utf8_lossy(text);
  std::size_t pos = text.find('|');
  ask.tvg_id = utf8_lossy(text.substr(0, pos));
  while (pos != std::string_view::npos) {
    const std::size_t next = text.find('|', pos + 1);
    // "a|B||C" gives the id "a" and the names "B" and "C"; the empty piece is skipped.
    std::string_view name = text.substr(pos + 1, next == std::string_view::npos ? next : next - pos - 1);
    if (!name.empty()) ask.names.push_back(utf8_lossy(name));
    pos = next;
  }
  return ask;
}

namespace {

struct Taken {
  const GuideIndex* index;
  const Programme* programme;
};

// Text id 0 means no text, so those fields are left out, while the title is written even when
// empty.
Json programme_json(const GuideIndex& index, const Programme& p, bool with_desc) {
  Json o;
  o["start"] = p.start * 1000;
  o["stop"] = p.stop * 1000;
  o["title"] = index.text(p.title);
  if (p.subtitle) o["subtitle"] = index.text(p.subtitle);
  if (with_desc && p.desc) o["desc"] = index.text(p.desc);
  if (p.category) o["category"] = index.text(p.category);
  return o;
}

}  // namespace

// Every load needs an index, even one that is not ok, since its counts are read regardless.
Json guide_window(const std::vector<std::shared_ptr<const GuideLoad>>& guides, const WindowAsk& ask) {
  Json reply;
  reply["ok"] = true;
  reply["from"] = ask.from * 1000;
  reply["to"] = ask.to * 1000;
  Json guide_list = Json::array();
  for (const auto& load : guides) {
    Json g;
    g["ok"] = load->ok;
    g["partial"] = load->partial;
    g["message"] = load->message;
    g["channels"] = load->index->channels().size();
    g["programmes"] = load->index->programme_count();
    g["loadedAt"] = std::chrono::duration_cast<std::chrono::milliseconds>(load->loaded_at.time_since_epoch()).count();
    guide_list.push_back(std::move(g));
  }
  reply["guides"] = std::move(guide_list);

  Json channels = Json::array();
  std::vector<Taken> taken;
  for (const ChannelAsk& ch : ask.channels) {
    Json c;
    c["key"] = ch.key;
    taken.clear();
    const GuideIndex::Channel* first_match = nullptr;
    const GuideIndex* first_index = nullptr;
    for (const auto& load : guides) {
      const GuideIndex& index = *load->index;
      const GuideIndex::Channel* match = index.find(ch.tvg_id, ch.names);
      if (!match) continue;
      // Id, name and icon come from the first guide that matches, even if it has no programme in
      // the window.
      if (!first_match) {
        first_match = match;
        first_index = &index;
      }
      // Only entries of earlier guides are compared. If one gave 10-20, a later guide's 15-25 is
      // dropped and its 20-30 is kept, as touching ends do not overlap.
      const std::size_t before = taken.size();
      for (const Programme& p : index.window(*match, ask.from, ask.to)) {
        const bool overlaps = std::any_of(taken.begin(), taken.begin() + static_cast<std::ptrdiff_t>(before),
                                          [&](const Taken& t) {
                                            return p.start < t.programme->stop && t.programme->start < p.stop;
                                          });
        if (!overlaps) taken.push_back({&index, &p});
      }
    }
    c["found"] = first_match != nullptr;
    if (first_match) {
      c["id"] = first_index->text(first_match->id);
      c["name"] = first_index->text(first_match->name);
      if (first_match->icon) c["icon"] = first_index->text(first_match->icon);
    }
    // Programmes that fill gaps were appended after the earlier guides' ones, so the list needs
    // sorting by start.
    std::stable_sort(taken.begin(), taken.end(),
                     [](const Taken& a, const Taken& b) { return a.programme->start < b.programme->start; });
    Json list = Json::array();
    for (const Taken& t : taken) list.push_back(programme_json(*t.index, *t.programme, ask.with_desc));
    c["programmes"] = std::move(list);
    channels.push_back(std::move(c));
  }
  reply["channels"] = std::move(channels);
  return reply;
}

}  // namespace tevke::guide
