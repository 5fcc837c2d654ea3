// The window's check for the GStreamer parts that H.264/AAC playback needs: the rule over
// a fake registry (which parts, which packages, the user's note), and the real check on
// this system, whose plugins scripts/bootstrap installs.
#include "desktop/gstreamer_check.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

using namespace tevke::desktop;

namespace {

// Holds exactly the (role, caps) pairs it was given.
class FakeRegistry : public MediaRegistry {
 public:
  std::set<std::pair<MediaRole, std::string>> present;
  bool has(MediaRole role, const std::string& caps) const override {
    return present.count({role, caps}) > 0;
  }
};

// Simulates a system without the named packages: a part is present unless its package is in the
// set. An empty set gives a complete registry, and a name that no part uses hides nothing.
FakeRegistry all_but(const std::set<std::string>& packages) {
  FakeRegistry registry;
  for (const MediaPart& part : MEDIA_PARTS)
    if (!packages.count(part.package)) registry.present.insert({part.role, part.caps});
  return registry;
}

}  // namespace

TEST(MediaCheck, MissingPartsAndTheirPackages) {
  // `hidden` is the input; the other three members are the results expected from it.
  struct Case {
    std::set<std::string> hidden;
    std::vector<std::string> parts, packages;
    std::string note;
  };
  const Case cases[] = {
      {{}, {}, {}, ""},
      {{"gstreamer1.0-libav"},
       {"H.264 görüntü çözücüsü", "AAC ses çözücüsü"},
       {"gstreamer1.0-libav"},
       "Eksik GStreamer eklentisi: H.264 görüntü çözücüsü, AAC ses çözücüsü. Kurmak için: sudo "
       "apt install gstreamer1.0-libav"},
      {{"gstreamer1.0-plugins-bad"},
       {"H.264 ayrıştırıcısı"},
       {"gstreamer1.0-plugins-bad"},
       "Eksik GStreamer eklentisi: H.264 ayrıştırıcısı. Kurmak için: sudo apt install "
       "gstreamer1.0-plugins-bad"},
      {{"gstreamer1.0-libav", "gstreamer1.0-plugins-bad", "gstreamer1.0-plugins-good"},
       {"H.264 görüntü çözücüsü", "AAC ses çözücüsü", "H.264 ayrıştırıcısı", "AAC ayrıştırıcısı",
        "MP4 ayırıcısı", "ses çıkışı"},
       {"gstreamer1.0-libav", "gstreamer1.0-plugins-bad", "gstreamer1.0-plugins-good"},
       "Eksik GStreamer eklentisi: H.264 görüntü çözücüsü, AAC ses çözücüsü, H.264 "
       "ayrıştırıcısı, AAC ayrıştırıcısı, MP4 ayırıcısı, ses çıkışı. Kurmak için: sudo apt "
       "install gstreamer1.0-libav gstreamer1.0-plugins-bad gstreamer1.0-plugins-good"},
  };
  for (const Case& c : cases) {
    // The fake registry only answers yes or no, so the order of parts and packages comes from
    // missing_media_in, and the vector comparisons below check it. A package is named once however
    // many parts it lacks: hiding gstreamer1.0-libav loses two decoders but yields one package.
    const auto missing = missing_media_in(all_but(c.hidden));
    EXPECT_EQ(missing.parts, c.parts);
    EXPECT_EQ(missing.packages, c.packages);
    EXPECT_EQ(missing.empty(), c.parts.empty());
    EXPECT_EQ(missing_media_note(missing), c.note);
  }
}

TEST(MediaCheck, ThisSystemHasEveryPart) {
  const auto missing = missing_media();
  // An empty optional means the check could not be made, which differs from nothing missing. The
  // assertion must be fatal because the value is dereferenced next.
  ASSERT_TRUE(missing.has_value()) << "GStreamer could not be loaded";
  // Comparing the note rather than calling empty() makes a failure print the missing parts and the
  // install command.
  EXPECT_EQ(missing_media_note(*missing), "");
}
