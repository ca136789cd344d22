// The gather's check that a frame is whole: it reads every row back.
#include "jobs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace {

// PNG's chunk checksum (CRC-32, as the format defines it).
uint32_t Crc32(const std::string &bytes) {
  uint32_t crc = 0xffffffffu;
  for (unsigned char c : bytes) {
    crc ^= c;
    // The mask 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
    // polynomial is folded in only when a 1 is shifted out, with no branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string Chunk(const std::string &type, const std::string &data) {
  const auto be = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  const std::string body = type + data;
  // The length counts the data alone, while the checksum covers the type as well. Both go out high
  // byte first, so 13 bytes of data give 00 00 00 0d.
  return be(uint32_t(data.size())) + body + be(Crc32(body));
}

TEST(FarmReadBack, OnlyAWholeImageCounts) {
  support::TempDir dir("farm-readback");
  std::ifstream in(std::string(MORVALEN_SAMPLES) + "/walk.1001.png", std::ios::binary);
  std::stringstream whole;
  whole << in.rdbuf();
  const std::string png = whole.str();
  const auto write = [&](const std::string &name, const std::string &bytes) {
    // The temporary stream closes at the end of this statement, so the file is written out before
    // its path is returned.
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  };
  // A header that claims 100000 x 100000 pixels over a few bytes of data.
  const std::string ihdr = std::string("\0\x01\x86\xa0\0\x01\x86\xa0\x08\x02\0\0\0", 13);
  // Each chunk carries a matching length and checksum, so a damaged chunk is not what gets this
  // file refused.
  const std::string liar = std::string("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", ihdr) +
                           Chunk("IDAT", std::string("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9)) +
                           Chunk("IEND", "");
  EXPECT_TRUE(mfarm::ReadsBack(write("whole.png", png)));
  EXPECT_FALSE(mfarm::ReadsBack(write("cut.png", png.substr(0, png.size() / 2))));
  EXPECT_FALSE(mfarm::ReadsBack(write("header-only.png", png.substr(0, 60))));
  EXPECT_FALSE(mfarm::ReadsBack(write("empty.png", "")));
  EXPECT_FALSE(mfarm::ReadsBack(write("liar.png", liar)));
  EXPECT_FALSE(mfarm::ReadsBack(dir / "missing.png"));
  EXPECT_FALSE(mfarm::ReadsBack(dir.path().string()));
}

}  // namespace
