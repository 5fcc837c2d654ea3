// Stands in for a desktop launcher test when the build has no desktop launcher.
#include <gtest/gtest.h>

TEST(Desktop, NotBuilt) {
  GTEST_SKIP() << "the desktop launcher is not built here (TEVKE_BUILD_DESKTOP=OFF)";
}
