// The launcher's data folder: the rule, and the folder made on disk.
#include "desktop/launcher.h"
#include "desktop_support/harness.h"
#include "tevke/common/data_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace tevke;
namespace fs = std::filesystem;
using test::desktop::TempDir;

namespace {

// Sets (or, with nullptr, unsets) an environment variable for one test.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // The old value is copied because the pointer from getenv may not survive the setenv below.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvVar() {
    // An empty optional means the variable was unset, which differs from set to "". The destructor
    // brings back whichever it was, so nested or successive objects undo their changes in reverse
    // order.
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

TEST(DataFolderRule, Table) {
  struct Case {
    const char* tevke_home;
    const char* appdata;
    bool windows;
    const char* expected;
  };
  const Case cases[] = {
      // TEVKE_HOME wins, used unchanged: neither expanded nor made absolute.
      {"/srv/tevke", "C:/Users/a/AppData/Roaming", true, "/srv/tevke"},
      {"~/tevke", "", false, "~/tevke"},
      {"relative/dir", "", false, "relative/dir"},
      {"$HOME/x", "", false, "$HOME/x"},
      // Empty TEVKE_HOME counts as unset.
      {"", "", false, "/home/u/.tevke"},
      // APPDATA only on Windows, and only when not empty.
      {"", "/appdata", true, "/appdata/Tevke"},
      {"", "", true, "/home/u/.tevke"},
      {"", "/appdata", false, "/home/u/.tevke"},
  };
  for (const auto& c : cases) {
    // The rule takes the environment values, the platform and the home folder as arguments, so the
    // Windows rows run on any system.
    EXPECT_EQ(data_folder_rule(c.tevke_home, c.appdata, c.windows, "/home/u"), fs::path(c.expected))
        << "TEVKE_HOME=" << c.tevke_home << " APPDATA=" << c.appdata << " windows=" << c.windows;
  }
}

TEST(DataFolderRule, FromEnvironment) {
  EnvVar home("HOME", "/home/someone");
  EnvVar appdata("APPDATA", "/ignored/outside/windows");
  {
    // Unset and empty are tried separately, since getenv returns null for one and "" for the
    // other.
    EnvVar tevke_home("TEVKE_HOME", nullptr);
    EXPECT_EQ(default_home(), fs::path("/home/someone/.tevke"));
  }
  {
    EnvVar tevke_home("TEVKE_HOME", "");
    EXPECT_EQ(default_home(), fs::path("/home/someone/.tevke"));
  }
  {
    EnvVar tevke_home("TEVKE_HOME", "some/where");
    EXPECT_EQ(default_home(), fs::path("some/where"));
  }
}

TEST(DataFolderRule, DefaultHomeTouchesNoDisk) {
  TempDir dir;
  // The temporary path ends with this statement, which is fine because setenv copies the value.
  EnvVar tevke_home("TEVKE_HOME", (dir / "not" / "yet").c_str());
  EXPECT_EQ(default_home(), dir / "not" / "yet");
  // Checks the parent, so even a partly created path would be noticed.
  EXPECT_FALSE(fs::exists(dir / "not"));
}

TEST(DataFolderHome, CreatesMissingParents) {
  TempDir dir;
  const auto folder = dir / "a" / "b" / "c";
  EnvVar tevke_home("TEVKE_HOME", folder.c_str());
  // Unlike default_home(), this call creates the folder, with each missing level above it.
  EXPECT_EQ(desktop::home(), folder);
  EXPECT_TRUE(fs::is_directory(folder));
}

TEST(DataFolderHome, ExistingFolderKeptAsItIs) {
  TempDir dir;
  test::desktop::write_file(dir / "tevke.log", "older runs\n");
  EnvVar tevke_home("TEVKE_HOME", dir.path().c_str());
  EXPECT_EQ(desktop::home(), dir.path());
  EXPECT_EQ(test::desktop::read_file(dir / "tevke.log"), "older runs\n");
}

TEST(DataFolderHome, FileInTheWayIsAnError) {
  TempDir dir;
  test::desktop::write_file(dir / "file", "x");
  // The first path is itself a file, the second needs a file as its parent. Neither can become a
  // folder, and the file must keep its content.
  for (const auto& folder : {dir / "file", dir / "file" / "below"}) {
    EnvVar tevke_home("TEVKE_HOME", folder.c_str());
    EXPECT_THROW(desktop::home(), fs::filesystem_error) << folder;
  }
  EXPECT_EQ(test::desktop::read_file(dir / "file"), "x");
}

TEST(DataFolderHome, EmptyTevkeHomeUsesHomeFolder) {
  TempDir dir;
  EnvVar home("HOME", dir.path().c_str());
  // Both variables are declared after dir and so are restored before it is destroyed. With
  // TEVKE_HOME empty, the folder falls back to .tevke under HOME and is still created.
  EnvVar tevke_home("TEVKE_HOME", "");
  EXPECT_EQ(desktop::home(), dir / ".tevke");
  EXPECT_TRUE(fs::is_directory(dir / ".tevke"));
}
