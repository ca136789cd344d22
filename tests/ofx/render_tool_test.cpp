// morvalen-render --ofx against morvalen-render on the same files and
// flags: the two shells give the same pixels at 8 bits and float, RGBA and
// RGB, locked and not, and both pass the source through a plate of another
// size.
#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "split_mix.h"
#include "temp_dir.h"

namespace {

// Runs the command-line tool twice on the same generated files, with and without --ofx, and
// requires equal pixels. WriteShot makes the source and plate in a temporary directory, Render
// returns the tool's exit code, and ExpectSamePixels reads both results back. The last test checks
// the exit codes for requests the --ofx run refuses.
void WriteShot(const std::string &path, int w, int h, int channels, bool plate, uint64_t seed,
               OIIO::TypeDesc type) {
  OIIO::ImageBuf buf(OIIO::ImageSpec(w, h, channels, OIIO::TypeDesc::FLOAT));
  support::SplitMix numbers(seed);  // the same pictures on every run
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const bool screen = plate || numbers.Next() % 100 < 60;
      float px[4];
      for (int c = 0; c < 3; ++c) {
        // Whole steps of 1/255, so 8-bit files hold them exactly. Green on the screen runs from
        // 100 to 250, the other channels from 0 to 150.
        const int v = static_cast<int>(numbers.Next() % 151) + (screen && c == 1 ? 100 : 0);
        px[c] = static_cast<float>(v) / 255.0f;
      }
      // Drawn even for three channels, where setpixel leaves it out, so RGB and RGBA shots from
      // one seed have the same colours.
      px[3] = numbers.Next() % 100 < 70 ? 1.0f : static_cast<float>(numbers.Next() % 256) / 255.0f;
      buf.setpixel(x, y, px, channels);
    }
  }
  ASSERT_TRUE(buf.write(path, type)) << buf.geterror();
}

// Gives the tool's exit code, or -1 if it did not exit normally, for instance when a signal ended
// it.
int Render(const std::string &args) {
  const std::string command =
      std::string(MORVALEN_RENDER_TOOL) + " " + args + " --quiet 2>/dev/null";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ExpectSamePixels(const std::string &a, const std::string &b) {
  OIIO::ImageBuf x(a), y(b);
  // Both files are read as float whatever they store, so one comparison serves PNG and EXR.
  ASSERT_TRUE(x.read(0, 0, true, OIIO::TypeDesc::FLOAT)) << x.geterror();
  ASSERT_TRUE(y.read(0, 0, true, OIIO::TypeDesc::FLOAT)) << y.geterror();
  ASSERT_EQ(x.spec().nchannels, y.spec().nchannels);
  // Both thresholds are zero, so any difference at all counts as a failure.
  const OIIO::ImageBufAlgo::CompareResults r = OIIO::ImageBufAlgo::compare(x, y, 0.0f, 0.0f);
  EXPECT_EQ(r.nfail, 0u) << a << " and " << b << " differ; largest " << r.maxerror;
}

// The extension picks the file format and type the stored depth, so the two must suit each other.
struct ToolCase {
  const char *name;
  const char *extension;
  OIIO::TypeDesc type;
  int channels;
  const char *flags;
  bool other_size;
};

class OfxRenderTool : public ::testing::TestWithParam<ToolCase> {};

TEST_P(OfxRenderTool, GivesTheFirstShellsPixels) {
  const ToolCase &c = GetParam();
  support::TempDir dir("morvalen-ofx-tool");
  const std::string ext = c.extension;
  WriteShot(dir / ("source" + ext), 33, 21, c.channels, false, 11, c.type);
  // Another seed than the source's, so the two pictures are unrelated; the odd plate is 30 wide
  // against 33.
  WriteShot(dir / ("plate" + ext), c.other_size ? 30 : 33, 21, c.channels, true, 12, c.type);
  const std::string inputs =
      (dir / ("source" + ext)) + " --clean-plate " + (dir / ("plate" + ext)) + " " + c.flags;
  // Exit code 0 is required even with a plate of another size, where both runs still write a
  // picture.
  ASSERT_EQ(Render(inputs + " -o " + (dir / ("first" + ext))), 0);
  ASSERT_EQ(Render("--ofx " + inputs + " -o " + (dir / ("ofx" + ext))), 0);
  ExpectSamePixels(dir / ("first" + ext), dir / ("ofx" + ext));
}

const ToolCase kToolCases[] = {
    {"Byte_RGBA", ".png", OIIO::TypeDesc::UINT8, 4, "--screen green", false},
    {"Byte_RGB_locked", ".png", OIIO::TypeDesc::UINT8, 3, "--sample 0.2,0.9,0.3 --lock", false},
    {"Float_RGBA", ".exr", OIIO::TypeDesc::FLOAT, 4, "--screen blue", false},
    {"Float_RGB_locked", ".exr", OIIO::TypeDesc::FLOAT, 3, "--sample 0.25,0.75,0.5 --lock", false},
    {"Byte_plate_of_another_size", ".png", OIIO::TypeDesc::UINT8, 4, "", true},
};
INSTANTIATE_TEST_SUITE_P(Cases, OfxRenderTool, ::testing::ValuesIn(kToolCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(OfxRenderToolFlags, WhatTheOfxRoadLacksIsRefused) {
  support::TempDir dir("morvalen-ofx-tool");
  WriteShot(dir / "s.png", 8, 8, 4, false, 3, OIIO::TypeDesc::UINT8);
  // Each refusal has its own exit code: 2 for an automatic plate, 7 for a module that does not
  // exist, 6 for an output that would overwrite the source.
  EXPECT_EQ(Render("--ofx " + (dir / "s.png") + " --clean-plate auto"), 2);
  EXPECT_EQ(Render("--ofx " + (dir / "s.png") + " --module " + (dir / "missing.ofx")), 7);
  EXPECT_EQ(Render("--ofx " + (dir / "s.png") + " -o " + (dir / "s.png")), 6);
}

}  // namespace
