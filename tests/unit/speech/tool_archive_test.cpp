// Unpacking tool archives: which entries are taken, which archives are
// refused, and that a refused archive leaves nothing in the target folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/crypto.h"
#include "media/archive.h"
#include "speech_support.h"
#include "test_env.h"

namespace tavio::media {
namespace {

using speechtest::ZipEntry;
namespace fs = std::filesystem;

// Sorted because directory_iterator gives no fixed order. The comparison is by byte, so capitals
// come before small letters and the expected lists have to read LICENSE, ffmpeg, ffprobe. It does
// not descend, so a subfolder would show up as one name.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(UnpackToolArchive, TakesOnlyTheProgramsAndLicenceTexts) {
  struct Row {
    const char* what;
    std::vector<ZipEntry> entries;
    const char* error;  // empty: success
    std::vector<std::string> files;
  };
  const std::string ff = "ffmpeg-bytes", fp = "ffprobe-bytes";
  // The licence text in the first row is taken from build/, while README.txt one level deeper and
  // doc/other.txt are skipped. The refusals fall into two groups. Programs in an unexpected
  // folder, or a link in place of one, count as absent and give the "missing necessary files"
  // message. A duplicate, an empty program, an absolute name or a climbing name gives the "invalid
  // file" message, even though the other program in the archive is good.
  const std::vector<Row> rows = {
      {"bin folder at depth", {{"build/x/bin/", "", ZipEntry::Kind::Dir}, {"build/x/bin/ffmpeg", ff}, {"build/x/bin/ffprobe", fp},
        {"build/LICENSE", "gpl"}, {"build/x/README.txt", "deep"}, {"build/doc/other.txt", "skip"}},
       "", {"LICENSE", "ffmpeg", "ffprobe"}},
      {"top level", {{"ffmpeg", ff}, {"ffprobe", fp}, {"README.txt", "r"}}, "", {"README.txt", "ffmpeg", "ffprobe"}},
      {"programs in another folder", {{"tools/ffmpeg", ff}, {"tools/ffprobe", fp}}, "媒体工具压缩包缺少必要文件", {}},
      {"a program twice", {{"ffmpeg", ff}, {"bin/ffmpeg", ff}, {"bin/ffprobe", fp}}, "媒体工具压缩包文件无效", {}},
      {"an empty program", {{"bin/ffmpeg", ""}, {"bin/ffprobe", fp}}, "媒体工具压缩包文件无效", {}},
      {"a link in place of a program", {{"bin/ffmpeg", "", ZipEntry::Kind::Symlink, "/bin/sh"}, {"bin/ffprobe", fp}},
       "媒体工具压缩包缺少必要文件", {}},
      {"an absolute name", {{"/bin/ffmpeg", ff}, {"bin/ffprobe", fp}}, "媒体工具压缩包文件无效", {}},
      {"a climbing name", {{"../../bin/ffmpeg", ff}, {"bin/ffprobe", fp}}, "媒体工具压缩包文件无效", {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    fs::path dir = test::tempDir("unpack");
    // The archive lies beside the target folder, not in it, so listing(out) shows only what
    // unpacking wrote.
    fs::path zip = dir / "a.zip", out = dir / "out";
    fs::create_directory(out);
    speechtest::makeZip(zip, r.entries);
    auto st = unpackToolArchive(zip, out);
    if (*r.error) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), r.error);
      EXPECT_TRUE(listing(out).empty()) << "a refused archive left files behind";
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(listing(out), r.files);
    EXPECT_EQ(test::readFile(out / "ffmpeg"), ff);
    struct stat s{};
    ASSERT_EQ(::stat((out / "ffprobe").c_str(), &s), 0);
    // ZipEntry's mode defaults to 0755 and no row changes it, yet the unpacked program must be
    // 0700, open to its owner alone. The mask drops the file type bits of st_mode.
    EXPECT_EQ(s.st_mode & 0777, 0700);
  }
}

TEST(UnpackToolArchive, RefusesWhatIsNotAWholeZip) {
  fs::path dir = test::tempDir("unpack-bad");
  fs::path out = dir / "out";
  fs::create_directory(out);

  test::writeFile(dir / "text.zip", "not an archive at all");
  auto st = unpackToolArchive(dir / "text.zip", out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "媒体工具压缩包无效");

  // A flipped byte inside the stored data of the second program fails its CRC.
  const std::string ff(4000, 'f'), fp(4000, 'p');
  speechtest::makeZip(dir / "crc.zip", {{"bin/ffmpeg", ff}, {"bin/ffprobe", fp}});
  std::string bytes = test::readFile(dir / "crc.zip");
  // The search works because makeZip stores entries uncompressed, so the 4000 bytes of 'p' stand
  // in the archive as they are. The first program is made of 'f', so the match cannot fall inside
  // it.
  auto at = bytes.find(fp);
  ASSERT_NE(at, std::string::npos);
  bytes[at + 100] = 'X';
  test::writeFile(dir / "crc.zip", bytes);
  st = unpackToolArchive(dir / "crc.zip", out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "解压媒体工具文件失败");
  // The intact ffmpeg entry comes before the damaged one, so an empty folder here means that the
  // good program is not left behind either.
  EXPECT_TRUE(listing(out).empty());

  // A file already in the target is never overwritten.
  speechtest::makeZip(dir / "ok.zip", {{"bin/ffmpeg", ff}, {"bin/ffprobe", fp}});
  // The folder is known to be empty up to here, so the only obstacle for a good archive is this
  // file.
  test::writeFile(out / "ffmpeg", "mine");
  st = unpackToolArchive(dir / "ok.zip", out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "无法写入媒体工具文件");
  EXPECT_EQ(test::readFile(out / "ffmpeg"), "mine");
}

TEST(VerifyToolArchive, NeedsExactSizeAndDigest) {
  fs::path dir = test::tempDir("verify");
  const std::string data = "archive bytes";
  test::writeFile(dir / "a.part", data);
  const std::string digest = crypto::sha256Hex(data);
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  EXPECT_TRUE(verifyToolArchive(dir / "a.part", data.size(), digest));
  EXPECT_TRUE(verifyToolArchive(dir / "a.part", data.size(), upper));
  // The data is 13 bytes long. Sizes 12 and 14 with the right digest must fail, and so must size
  // 13 with the digest of other data; all three give the same error kind.
  for (auto [size, d] : {std::pair<long, std::string>{long(data.size()) - 1, digest}, {long(data.size()) + 1, digest},
                         {long(data.size()), crypto::sha256Hex("other")}}) {
    auto st = verifyToolArchive(dir / "a.part", size, d);
    ASSERT_FALSE(st);
    EXPECT_TRUE(is(st.error(), ErrToolDigest));
  }
  // An unreadable file is reported with its own message, separate from a size or digest mismatch.
  auto st = verifyToolArchive(dir / "missing.part", 1, digest);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "无法读取媒体工具临时文件");
}

}  // namespace
}  // namespace tavio::media
