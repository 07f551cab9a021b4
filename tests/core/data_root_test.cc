#include "brisvane_bench/core/data_root.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace brisvane {
namespace {
namespace fs = std::filesystem;

TEST(DataRoot, FindsAnInstalledTreeAndACheckout) {
  testing::TempDir dir;
  fs::create_directories(dir / "prefix/bin");
  fs::create_directories(dir / "prefix/share/brisvane-bench/catalogue");
  fs::create_directories(dir / "prefix/share/brisvane-bench/policies");
  EXPECT_EQ(find_data_root_from(dir / "prefix/bin"), dir / "prefix/share/brisvane-bench");

  fs::create_directories(dir / "checkout/build/sub");
  fs::create_directories(dir / "checkout/catalogue");
  fs::create_directories(dir / "checkout/policies");
  EXPECT_EQ(find_data_root_from(dir / "checkout/build/sub"), dir / "checkout");

  fs::create_directories(dir / "nothing/bin");
  EXPECT_EQ(find_data_root_from(dir / "nothing/bin"), std::nullopt);
}

TEST(DataRoot, TheTestsRunFromACheckout) {
  EXPECT_TRUE(fs::exists(testing::source_dir() / "catalogue"));
}

}  // namespace
}  // namespace brisvane
