/*
 * Checks the in-memory digests against known values for the empty text and abc, then uses them to
 * judge the digests of a file read in blocks.
 */
#include "core/digest.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <span>

#include "support/temp_dir.hpp"

using namespace kelvora::digest;

TEST(Digest, KnownValues) {
  struct Case {
    std::string input, md5, sha256;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(md5_hex(std::string_view(c.input)), c.md5);
    EXPECT_EQ(sha256_hex(std::string_view(c.input)), c.sha256);
    const std::span<const uint8_t> raw(reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size());
    EXPECT_EQ(md5_hex(raw), c.md5);
  }
}

TEST(Digest, FileDigestsEqualMemoryDigestsAcrossBlocksAndStopWhenCancelled) {
  kelvora::testing::TempDir dir;
  std::string content(10000, '\0');
  // As 31 is odd, the bytes run through all 256 values, NUL and line ends included.
  for (size_t i = 0; i < content.size(); ++i) content[i] = char(i * 31 + 7);
  const auto path = dir / "f.bin";
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // read.
  std::ofstream(path, std::ios::binary) << content;

  // The 10000 bytes split into 4096, 4096 and 1808, into two equal blocks, into exactly one, and
  // into less than one.
  for (size_t block : {4096u, 5000u, 10000u, 1u << 20}) {
    SCOPED_TRACE(block);
    const auto d = digest_file(path, {.md5 = true, .sha256 = true, .block_size = block});
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.md5, md5_hex(std::string_view(content)));
    EXPECT_EQ(d.sha256, sha256_hex(std::string_view(content)));
  }

  int asked = 0;
  // The callback asks to stop on its second call; no MD5 may come out of a run cut short.
  const auto cancelled = digest_file(path, {.block_size = 4096, .cancelled = [&] { return ++asked == 2; }});
  EXPECT_TRUE(cancelled.cancelled);
  EXPECT_FALSE(cancelled.ok);
  EXPECT_TRUE(cancelled.md5.empty());

  const auto missing = digest_file(dir / "none");
  EXPECT_FALSE(missing.ok);
  EXPECT_FALSE(missing.cancelled);
  EXPECT_FALSE(missing.error.empty());
}
