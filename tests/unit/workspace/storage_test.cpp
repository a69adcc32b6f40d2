/*
 * Checks the fallback for an unset storage path and how the size of a storage tree is added up,
 * using real files in temporary folders.
 */
#include <gtest/gtest.h>

#include "test_env.h"
#include "workspace/storage.h"

using namespace tavio;
using namespace tavio::workspace;
namespace fs = std::filesystem;

TEST(StorageRoot, PathFallsBackToTheDefaultWhenNoneIsConfigured) {
  EXPECT_EQ(StoragePath(""), "./user_data");
  EXPECT_EQ(StoragePath("/data/tavio"), "/data/tavio");
}

TEST(StorageRoot, SizeCountsFilesNotFoldersAndNeverFollowsLinks) {
  fs::path root = test::tempDir("size");
  EXPECT_EQ(StorageSizeMB(root / "missing"), 0);
  test::writeFile(root / "projects/p/assets/a.bin", std::string(1024 * 1024, 'a'));
  test::writeFile(root / "temp/b.bin", std::string(512 * 1024, 'b'));
  fs::path outside = test::tempDir("outside");
  test::writeFile(outside / "big.bin", std::string(4 * 1024 * 1024, 'c'));
  fs::create_directory_symlink(outside, root / "link");
  double mb = StorageSizeMB(root);
  // The 1.5 comes from the 1 MiB and 512 KiB files. A link adds only its own entry, whose size is
  // the length of its target path, and not the 4 MiB file behind it.
  double linkEntry = static_cast<double>(fs::symlink_status(root / "link").type() == fs::file_type::symlink
                                             ? outside.string().size()
                                             : 0) /
                     1048576.0;
  EXPECT_DOUBLE_EQ(mb, 1.5 + linkEntry);
}
