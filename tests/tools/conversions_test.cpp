// The tool's pixel conversions between files and host buffers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "pixels.h"

namespace {

using mtool::ChannelMap;
using mtool::FileFromHost16;
using mtool::FileRowToHost;
using mtool::FileType;
using mtool::HostFromFile16;
using mtool::HostRowToFile;

// Checks the conversions between samples as files store them and pixels as the host holds them,
// for single values first and then for whole rows. A 16-bit file runs from 0 to 65535 but a 16-bit
// host pixel from 0 to 32768, so the mapping is tried on every value in both directions. The row
// tests then use those same mapping functions for some of their expected values, so a fault in the
// mapping can show up in both places. Rows also change channel order: the host puts alpha first,
// files put it last or leave it out.
TEST(Host16Mapping, EveryHostValueSurvivesAFileExactly) {
  for (uint32_t h = 0; h <= 32768; ++h) {
    ASSERT_EQ(HostFromFile16(FileFromHost16(static_cast<uint16_t>(h))), h) << "host value " << h;
  }
}

TEST(Host16Mapping, EveryFileValueSettlesAfterOneTrip) {
  // 65536 file values meet 32769 host values: a first trip may move a value
  // by one, every later trip leaves it alone.
  uint16_t previous = 0;
  // The counter is wider than the values, because a uint16_t could never exceed 65535 and the loop
  // would not end.
  for (uint32_t v = 0; v <= 65535; ++v) {
    const uint16_t h = HostFromFile16(static_cast<uint16_t>(v));
    ASSERT_LE(h, 32768) << v;
    // A brighter file value may share a host value with its neighbour but must never come out
    // darker.
    ASSERT_GE(h, previous) << "not monotonic at " << v;
    previous = h;
    const uint16_t once = FileFromHost16(h);
    // Both sides become int before the subtraction; with the unsigned v, a value that drops by one
    // would wrap to a huge number.
    ASSERT_LE(std::abs(static_cast<int>(once) - static_cast<int>(v)), 1) << v;
    ASSERT_EQ(FileFromHost16(HostFromFile16(once)), once) << v;
  }
  EXPECT_EQ(HostFromFile16(0), 0);
  EXPECT_EQ(HostFromFile16(65535), 32768);
  // 32768 * 32768 / 65535 is about 16384.25, which rounds to 16384.
  EXPECT_EQ(HostFromFile16(32768), 16384);
}

TEST(Host16Mapping, ValuesAboveFullScaleAreWrittenWhite) {
  // A 16-bit host pixel can hold numbers above its full scale of 32768; they are clipped to white
  // and do not wrap round to dark.
  for (uint32_t h = 32769; h <= 65535; ++h)
    ASSERT_EQ(FileFromHost16(static_cast<uint16_t>(h)), 65535) << h;
  EXPECT_EQ(FileFromHost16(32768), 65535);
}

TEST(Quantize, LimitsRoundsAndSendsNanToZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(mtool::Quantize8(nan), 0);
  EXPECT_EQ(mtool::Quantize8(-0.5f), 0);
  EXPECT_EQ(mtool::Quantize8(inf), 255);
  EXPECT_EQ(mtool::Quantize8(1.5f), 255);
  // 0.5 * 255 is 127.5 and goes up to 128; in the same way 0.5 * 65535 gives 32768 below.
  EXPECT_EQ(mtool::Quantize8(0.5f), 128);
  EXPECT_EQ(mtool::Quantize16(nan), 0);
  EXPECT_EQ(mtool::Quantize16(2.0f), 65535);
  EXPECT_EQ(mtool::Quantize16(0.5f), 32768);
  // v / 255 is seldom exact as a float, so only rounding to the nearest brings each v back;
  // cutting off could lose one.
  for (int v = 0; v <= 255; ++v) ASSERT_EQ(mtool::Quantize8(v / 255.0f), v);
  for (int v = 0; v <= 65535; ++v) ASSERT_EQ(mtool::Quantize16(v / 65535.0f), v);
}

// RGBA files become ARGB host pixels, by channel name wherever they sit.
TEST(FileRowToHost, ReordersChannelsToAlphaRedGreenBlue) {
  const uint8_t bgra[] = {30, 20, 10, 40, 31, 21, 11, 41};  // two pixels: B, G, R, A
  // The map gives the place of red, green, blue and alpha in the file's pixel. Red is at index 2,
  // so the first pixel's red is 10.
  const ChannelMap map{2, 1, 0, 3};
  PF_Pixel8 out[2];
  FileRowToHost(bgra, FileType::kU8, 4, map, 2, sim::Depth::k8, out);
  EXPECT_EQ(out[0].alpha, 40);
  EXPECT_EQ(out[0].red, 10);
  EXPECT_EQ(out[0].green, 20);
  EXPECT_EQ(out[0].blue, 30);
  EXPECT_EQ(out[1].alpha, 41);
  EXPECT_EQ(out[1].blue, 31);
}

TEST(FileRowToHost, NoAlphaIsOpaqueAtEveryDepth) {
  // -1 stands for a channel the file does not have.
  const ChannelMap rgb{0, 1, 2, -1};
  const uint8_t rgb8[] = {1, 2, 3};
  PF_Pixel8 p8;
  FileRowToHost(rgb8, FileType::kU8, 3, rgb, 1, sim::Depth::k8, &p8);
  EXPECT_EQ(p8.alpha, 255);
  const uint16_t rgb16[] = {0, 65535, 1};
  PF_Pixel16 p16;
  FileRowToHost(rgb16, FileType::kU16, 3, rgb, 1, sim::Depth::k16, &p16);
  // Opaque is the full scale of each depth: 255, 32768 or 1.0.
  EXPECT_EQ(p16.alpha, 32768);
  EXPECT_EQ(p16.green, 32768);
  EXPECT_EQ(p16.blue, HostFromFile16(1));
  const float rgbf[] = {0.25f, 0.5f, 0.75f};
  PF_PixelFloat pf;
  FileRowToHost(rgbf, FileType::kFloat, 3, rgb, 1, sim::Depth::k32, &pf);
  EXPECT_EQ(pf.alpha, 1.0f);
}

TEST(FileRowToHost, FloatsGoThroughUnchangedAndUnclamped) {
  // Holds the values a clamp or a calculation would alter: negatives, values above 1, infinity,
  // NaN, a subnormal and negative zero.
  const float values[] = {-0.5f,
                          2.0f,
                          std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::quiet_NaN(),
                          1e-40f,
                          -0.0f,
                          0.3f,
                          65504.0f};
  const ChannelMap map{0, 1, 2, 3};
  PF_PixelFloat out[2];
  FileRowToHost(values, FileType::kFloat, 4, map, 2, sim::Depth::k32, out);
  float back[8];
  HostRowToFile(out, sim::Depth::k32, 2, true, back);
  // Bytes are compared because NaN never equals itself and -0.0 equals 0.0, so comparing floats
  // would give wrong answers for both.
  EXPECT_EQ(std::memcmp(values, back, sizeof values), 0) << "bit for bit";
}

TEST(FileRowToHost, FloatFilesAtIntegerDepthsAreQuantised) {
  const float rgba[] = {0.5f, 1.5f, -1.0f, 1.0f};
  const ChannelMap map{0, 1, 2, 3};
  PF_Pixel8 p8;
  FileRowToHost(rgba, FileType::kFloat, 4, map, 1, sim::Depth::k8, &p8);
  EXPECT_EQ(p8.red, 128);
  EXPECT_EQ(p8.green, 255);
  EXPECT_EQ(p8.blue, 0);
  EXPECT_EQ(p8.alpha, 255);
  PF_Pixel16 p16;
  FileRowToHost(rgba, FileType::kFloat, 4, map, 1, sim::Depth::k16, &p16);
  EXPECT_EQ(p16.red, 16384);  // 0.5 → 32768 in the file → 16384 on the host
  EXPECT_EQ(p16.green, 32768);
  EXPECT_EQ(p16.alpha, 32768);
}

TEST(HostRowToFile, WritesRgbOrRgbaInTheDepthsOwnScale) {
  // Host order is alpha, red, green, blue. The first pixel's blue of 40000 lies above full scale
  // and so is written as 65535.
  const PF_Pixel16 host[2] = {{32768, 0, 16384, 40000}, {1, 2, 3, 4}};
  uint16_t rgba[8];
  HostRowToFile(host, sim::Depth::k16, 2, true, rgba);
  const uint16_t expected_rgba[8] = {0,
                                     FileFromHost16(16384),
                                     65535,
                                     65535,
                                     FileFromHost16(2),
                                     FileFromHost16(3),
                                     FileFromHost16(4),
                                     FileFromHost16(1)};
  EXPECT_EQ(std::memcmp(rgba, expected_rgba, sizeof rgba), 0);
  uint16_t rgb[6];
  HostRowToFile(host, sim::Depth::k16, 2, false, rgb);
  // With three samples to a pixel, the second pixel's red sits at index 3; with alpha it would be
  // at 4.
  EXPECT_EQ(rgb[3], FileFromHost16(2));  // no alpha in between
  const PF_Pixel8 host8 = {9, 1, 2, 3};
  uint8_t rgb8[3];
  HostRowToFile(&host8, sim::Depth::k8, 1, false, rgb8);
  EXPECT_EQ(rgb8[0], 1);
  EXPECT_EQ(rgb8[2], 3);
}

TEST(HostRowToFloatRgba, NormalisesByEachDepthsFullScale) {
  const PF_Pixel16 h = {32768, 16384, 0, 49152};
  float rgba[4];
  mtool::HostRowToFloatRgba(&h, sim::Depth::k16, 1, rgba);
  // 16384 / 32768 is exactly 0.5, and blue's 49152 / 32768 is exactly 1.5, so the floats can be
  // compared for equality.
  EXPECT_EQ(rgba[0], 0.5f);
  EXPECT_EQ(rgba[2], 1.5f);  // above full scale stays above
  EXPECT_EQ(rgba[3], 1.0f);
}

}  // namespace
