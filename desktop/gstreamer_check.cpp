// The playback parts check: the rule over any registry, and the reader over GStreamer
// loaded at run time (no build dependency on its headers).
#include "desktop/gstreamer_check.h"

#include <dlfcn.h>

#include <cstdint>

namespace tevke::desktop {
namespace {

// The few GStreamer 1.0 types and values used here (stable ABI).
using GList = struct GListOpaque;
using GstCaps = struct GstCapsOpaque;
using GstRegistry = struct GstRegistryOpaque;
using FactoryListType = std::uint64_t;
// Single bits, joined with OR to narrow a search. They are passed straight to GStreamer, so they
// must equal its own values; bit 50 needs the 64-bit type.
constexpr FactoryListType TYPE_DECODER = 1ULL << 0;
constexpr FactoryListType TYPE_SINK = 1ULL << 2;
constexpr FactoryListType TYPE_DEMUXER = 1ULL << 5;
constexpr FactoryListType TYPE_PARSER = 1ULL << 6;
constexpr FactoryListType TYPE_MEDIA_AUDIO = 1ULL << 50;
constexpr int RANK_MARGINAL = 64;
constexpr int PAD_SINK = 2;

// For sound output the media bit narrows the sinks to audio ones. The final return is reached only
// by a value outside the enumerators.
FactoryListType factory_type(MediaRole role) {
  switch (role) {
    case MediaRole::decoder: return TYPE_DECODER;
    case MediaRole::parser: return TYPE_PARSER;
    case MediaRole::demuxer: return TYPE_DEMUXER;
    case MediaRole::audio_output: return TYPE_SINK | TYPE_MEDIA_AUDIO;
  }
  return 0;
}

// Call has() only when ok() is true: it uses the bound function pointers without checking them.
class GStreamerRegistry : public MediaRegistry {
 public:
  // Loads and initialises GStreamer; ok() tells whether that worked.
  GStreamerRegistry() {
    // RTLD_NOW makes unresolved functions fail here rather than at a later call; RTLD_LOCAL keeps
    // the symbols out of the lookup of libraries loaded afterwards.
    library_ = dlopen("libgstreamer-1.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!library_) return;
    bind(init_check_, "gst_init_check");
    bind(get_elements_, "gst_element_factory_list_get_elements");
    bind(filter_, "gst_element_factory_list_filter");
    bind(list_free_, "gst_plugin_feature_list_free");
    bind(caps_from_string_, "gst_caps_from_string");
    bind(unref_, "gst_mini_object_unref");
    // One absent function leaves ok_ false, before anything in the library is called.
    if (!init_check_ || !get_elements_ || !filter_ || !list_free_ || !caps_from_string_ ||
        !unref_)
      return;
    ok_ = init_check_(nullptr, nullptr, nullptr) != 0;
  }
  // The library stays loaded: GStreamer cannot be unloaded once initialised.

  bool ok() const { return ok_; }

  bool has(MediaRole role, const std::string& caps_text) const override {
    // Text that GStreamer cannot parse gives null, and the part then counts as absent.
    GstCaps* caps = caps_from_string_(caps_text.c_str());
    if (!caps) return false;
    GList* all = get_elements_(factory_type(role), RANK_MARGINAL);
    // The last argument, 0, asks for overlapping caps instead of a subset, so a decoder whose
    // input template demands more fields than plain "video/x-h264" still matches.
    GList* taking = filter_(all, caps, PAD_SINK, 0);
    const bool found = taking != nullptr;
    // Both lists hold references of their own and are freed separately; `found` is taken first
    // because `taking` is gone afterwards. An empty list is a null pointer, which the free
    // function accepts.
    list_free_(taking);
    list_free_(all);
    unref_(caps);
    return found;
  }

 private:
  // The cast takes its type from the slot, so nothing checks the declared signature against the
  // library. A name that is not found leaves the slot null.
  template <class Fn>
  void bind(Fn& slot, const char* name) {
    slot = reinterpret_cast<Fn>(dlsym(library_, name));
  }

  void* library_ = nullptr;
  bool ok_ = false;
  int (*init_check_)(int*, char***, void**) = nullptr;
  GList* (*get_elements_)(FactoryListType, int) = nullptr;
  GList* (*filter_)(GList*, const GstCaps*, int, int) = nullptr;
  void (*list_free_)(GList*) = nullptr;
  GstCaps* (*caps_from_string_)(const char*) = nullptr;
  void (*unref_)(GstCaps*) = nullptr;
};

}  // namespace

// With both decoders absent, `parts` gets two names but `packages` gets gstreamer1.0-libav once,
// since the second pass finds it already listed.
MissingMedia missing_media_in(const MediaRegistry& registry) {
  MissingMedia missing;
  for (const MediaPart& part : MEDIA_PARTS) {
    if (registry.has(part.role, part.caps)) continue;
    missing.parts.emplace_back(part.name);
    bool listed = false;
    for (const auto& p : missing.packages) listed = listed || p == part.package;
    if (!listed) missing.packages.emplace_back(part.package);
  }
  return missing;
}

// An empty optional means "unknown", while a MissingMedia without parts means that nothing is
// lacking; callers must keep the two apart.
std::optional<MissingMedia> missing_media() {
  try {
    const GStreamerRegistry registry;
    if (!registry.ok()) return std::nullopt;
    return missing_media_in(registry);
  } catch (...) {
    return std::nullopt;
  }
}

std::string missing_media_note(const MissingMedia& missing) {
  if (missing.empty()) return {};
  std::string note = "Eksik GStreamer eklentisi: ";
  for (std::size_t i = 0; i < missing.parts.size(); ++i)
    note += (i ? ", " : "") + missing.parts[i];
  note += ". Kurmak için: sudo apt install";
  // Each package brings its own leading space, so the command stays well formed for one package or
  // several.
  for (const auto& package : missing.packages) note += " " + package;
  return note;
}

}  // namespace tevke::desktop
