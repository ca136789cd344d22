// morvalen-render on files that are not what they seem: outputs a crash
// left cut short or of another size, sources cut short, and settings given
// for one output only.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "pe_builder.h"
#include "shots.h"
#include "tool_support.h"

namespace {

using namespace tool_test;
using nlohmann::json;

void WriteShotPair(const TempDir &dir, const std::string &source, const std::string &plate,
                   int w = 20, int h = 12, OIIO::TypeDesc type = OIIO::TypeDesc::UINT8) {
  const Shot shot = MakeShot(w, h, 1, false, false);
  if (!source.empty()) WriteShotImage(dir / source, shot.source, w, h, 3, type);
  if (!plate.empty()) WriteShotImage(dir / plate, shot.plate, w, h, 3, type);
}

// Keeps the first `share` of a file, as a crash or a full disk leaves it.
void CutShort(const std::string &path, double share) {
  const std::string bytes = Slurp(path);
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size() * share));
}

json ParseJson(const Result &r) {
  json j = json::parse(r.out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << "stdout is not one JSON document:\n" << Describe(r);
  return j;
}

TEST(SkipExisting, RendersAgainAnOutputThatDoesNotReadBackWhole) {
  TempDir dir;
  for (int f = 1; f <= 4; ++f) WriteShotPair(dir, "s." + std::to_string(f) + ".png", "");
  WriteShotPair(dir, "", "p.png");
  const std::vector<std::string> args = {dir / "s.#.png", "--frames",    "1-4",
                                         "--clean-plate", dir / "p.png", "-o",
                                         dir / "o.#.png", "--compare",   dir / "c.#.png"};
  ASSERT_EQ(RunTool(dir, args).code, 0);
  CutShort(dir / "o.2.png", 0.6);            // the header reads; the pixels do not
  WriteShotPair(dir, "o.3.png", "", 10, 6);  // another size
  CutShort(dir / "c.4.png", 0.6);            // the contact sheet counts too
  std::vector<std::string> again = args;
  again.insert(again.end(), {"--skip-existing", "--json"});
  const Result r = RunTool(dir, again);
  ASSERT_EQ(r.code, 0) << Describe(r);
  const json j = ParseJson(r);
  ASSERT_EQ(j["frames"].size(), 4u);
  EXPECT_EQ(j["frames"][0]["status"], "skipped");
  const std::pair<int, const char *> redone[] = {
      {1, "do not all read"}, {2, "is 10x6, not 20x12"}, {3, "c.4.png"}};
  for (const auto &[i, why] : redone) {
    SCOPED_TRACE(i);
    const json &f = j["frames"][i];
    EXPECT_EQ(f["status"], "rendered");
    ASSERT_TRUE(f["redone"].is_string()) << f.dump();
    EXPECT_NE(f["redone"].get<std::string>().find(why), std::string::npos) << f["redone"];
  }
  for (int f = 2; f <= 4; ++f) {
    const std::string name = "o." + std::to_string(f) + ".png";
    EXPECT_EQ(ReadValues(dir / name).w, 20) << name;
  }
  // Said on stdout too, without --json.
  CutShort(dir / "o.2.png", 0.6);
  const Result text = RunTool(dir, [&] {
    std::vector<std::string> a = args;
    a.push_back("--skip-existing");
    return a;
  }());
  ASSERT_EQ(text.code, 0) << Describe(text);
  EXPECT_NE(text.out.find("frame 2: rendered again: '" + (dir / "o.2.png") + "'"),
            std::string::npos)
      << text.out;
}

// Readers that fill what a file lacks (DPX with grey, JPEG with its last
// row) must not pass a cut source off as a frame.
TEST(Inputs, ASourceCutShortIsAReadFailureInEveryFormat) {
  TempDir dir;
  struct Case {
    const char *name;
    OIIO::TypeDesc type;
  };
  const Case cases[] = {{"s8.dpx", OIIO::TypeDesc::UINT8}, {"s16.dpx", OIIO::TypeDesc::UINT16},
                        {"s.jpg", OIIO::TypeDesc::UINT8},  {"s.png", OIIO::TypeDesc::UINT8},
                        {"s.tif", OIIO::TypeDesc::UINT16}, {"s.exr", OIIO::TypeDesc::HALF}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    WriteShotPair(dir, c.name, "", 64, 48, c.type);
    CutShort(dir / c.name, 0.5);
    const Result r = RunTool(dir, {dir / c.name, "-o", dir / "o.png"});
    EXPECT_EQ(r.code, 3) << Describe(r);
    EXPECT_FALSE(fs::exists(dir / "o.png"));
    // In the tool's words, whatever the format's library said.
    EXPECT_TRUE(r.err.find("ends early") != std::string::npos ||
                r.err.find("is damaged") != std::string::npos)
        << r.err;
  }
  // 10-bit DPX, as scanners write it.
  const Shot shot = MakeShot(64, 48, 1, false, false);
  WriteShotImage(dir / "s10.dpx", shot.source, 64, 48, 3, OIIO::TypeDesc::UINT16,
                 [](OIIO::ImageSpec &spec) { spec.attribute("oiio:BitsPerSample", 10); });
  CutShort(dir / "s10.dpx", 0.5);
  const Result r = RunTool(dir, {dir / "s10.dpx", "-o", dir / "o.png"});
  EXPECT_EQ(r.code, 3) << Describe(r);
  // Refused by the header check up front or by the reader's own count.
  EXPECT_TRUE(r.err.find("ends early") != std::string::npos ||
              r.err.find("is damaged") != std::string::npos)
      << r.err;
}

// A damaged PNG has libpng print its own "libpng error: ..." line; the tool
// says the same in its own words, so stderr holds only the tools' lines.
TEST(Inputs, TheImageLibrariesOwnLinesStayOffTheTerminal) {
  TempDir dir;
  WriteShotPair(dir, "cut.png", "", 64, 48);
  CutShort(dir / "cut.png", 0.5);
  WriteShotPair(dir, "crc.png", "", 64, 48);
  {  // a byte of the pixel data changed: its chunk's checksum no longer holds
    std::string bytes = Slurp(dir / "crc.png");
    const std::size_t data = bytes.find("IDAT");
    ASSERT_NE(data, std::string::npos);
    bytes[data + 8] = static_cast<char>(bytes[data + 8] ^ 0x55);
    std::ofstream(dir / "crc.png", std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const std::pair<std::string, std::string> tools[] = {{MORVALEN_RENDER_TOOL, "morvalen-render"},
                                                       {MORVALEN_PLATE_TOOL, "morvalen-plate"}};
  for (const auto &[tool, name] : tools) {
    for (const char *source : {"cut.png", "crc.png"}) {
      SCOPED_TRACE(name + " " + source);
      const Result r = RunToolWith(dir, {dir / source, "-o", dir / "o.png"}, Launch{}, tool);
      EXPECT_EQ(r.code, 3) << Describe(r);
      std::istringstream lines(r.err);
      int count = 0;
      for (std::string line; std::getline(lines, line); ++count)
        EXPECT_EQ(line.rfind(name + ": ", 0), 0u) << line;
      EXPECT_GE(count, 1);
      EXPECT_EQ(r.err.find("libpng"), std::string::npos) << r.err;
    }
  }
}

// A baseline 8-bit RGB TIFF of one strip holding a private tag no reader
// knows (65000), which libtiff warns about when it reads the directory.
std::string TiffWithAnUnknownTag(int w, int h) {
  std::string bytes;
  const auto put = [&](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) bytes += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  const struct {
    uint16_t tag, type;  // type 3 SHORT, 4 LONG
    uint32_t value;
  } entries[] = {{256, 3, uint32_t(w)}, {257, 3, uint32_t(h)}, {258, 3, 0},
                 {259, 3, 1},           {262, 3, 2},           {273, 4, 0},
                 {277, 3, 3},           {278, 3, uint32_t(h)}, {279, 4, uint32_t(w * h * 3)},
                 {284, 3, 1},           {65000, 4, 7}};
  const uint32_t count = sizeof entries / sizeof entries[0];
  const uint32_t bits_at = 8 + 2 + count * 12 + 4, pixels_at = bits_at + 6;
  bytes = "II*";
  bytes += '\0';
  put(8, 4);
  put(count, 2);
  for (const auto &e : entries) {
    put(e.tag, 2);
    put(e.type, 2);
    put(e.tag == 258 ? 3 : 1, 4);
    put(e.tag == 258 ? bits_at : e.tag == 273 ? pixels_at : e.value, 4);
  }
  put(0, 4);
  for (int c = 0; c < 3; ++c) put(8, 2);
  for (int i = 0; i < w * h; ++i) bytes += std::string{'\x10', '\xC8', '\x18'};
  return bytes;
}

// libtiff's warnings (a tag it does not know, in many a camera's files)
// concern nothing the tools do: the file reads as any other, and neither
// the terminal nor the JSON gets the library's raw line.
TEST(Inputs, ALibtiffWarningNeverReachesTheTerminalRaw) {
  TempDir dir;
  std::ofstream(dir / "tagged.tif", std::ios::binary) << TiffWithAnUnknownTag(32, 24);
  ASSERT_TRUE(OIIO::ImageInput::open(dir / "tagged.tif")) << OIIO::geterror();
  const std::pair<std::string, std::string> tools[] = {{MORVALEN_RENDER_TOOL, "morvalen-render"},
                                                       {MORVALEN_PLATE_TOOL, "morvalen-plate"}};
  for (const auto &[tool, name] : tools) {
    for (const bool as_json : {false, true}) {
      SCOPED_TRACE(name + (as_json ? " --json" : ""));
      std::vector<std::string> args = {dir / "tagged.tif", "-o", dir / "o.tif"};
      if (as_json) args.push_back("--json");
      const Result r = RunToolWith(dir, args, Launch{}, tool);
      EXPECT_EQ(r.code, 0) << Describe(r);
      EXPECT_EQ(ReadValues(dir / "o.tif").w, 32);
      std::istringstream lines(r.err);
      for (std::string line; std::getline(lines, line);)
        EXPECT_EQ(line.rfind(name + ": ", 0), 0u) << line;
      for (const char *raw : {"TIFFReadDirectory", "Unknown field", "65000"}) {
        EXPECT_EQ(r.err.find(raw), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find(raw), std::string::npos) << r.out;
      }
      if (as_json) {
        EXPECT_EQ(ParseJson(r)["exit_code"], 0);
      }
      fs::remove(dir / "o.tif");
    }
  }
}

// A farm task with frames missing says which, all of them, before it renders any.
TEST(Inputs, EveryMissingFrameIsNamedAtOnce) {
  TempDir dir;
  for (int f : {1, 2, 4, 8}) WriteShotPair(dir, "s." + std::to_string(f) + ".png", "");
  const Result r = RunTool(dir, {dir / "s.#.png", "--frames", "1-9", "-o", dir / "o.#.png"});
  EXPECT_EQ(r.code, 3) << Describe(r);
  EXPECT_NE(r.err.find("source '" + (dir / "s.3.png") +
                       "' does not exist; 4 more source frames "
                       "are missing too: 5-7, 9"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(dir / "o.1.png"));
}

// --compression and --quality are the result's: the contact sheet and the
// kept plate take their own format's defaults.
TEST(OutputOptions, ASettingIsForTheFileItWasGivenFor) {
  TempDir dir;
  WriteShotPair(dir, "s.exr", "p.exr", 32, 24, OIIO::TypeDesc::HALF);
  WriteShotPair(dir, "s.png", "p.png", 32, 24);
  const Result piz =
      RunTool(dir, {dir / "s.exr", "--clean-plate", dir / "p.exr", "-o", dir / "o.exr", "--compare",
                    dir / "c.png", "--compression", "piz"});
  ASSERT_EQ(piz.code, 0) << Describe(piz);
  std::unique_ptr<OIIO::ImageInput> in = OIIO::ImageInput::open(dir / "o.exr");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->spec().get_string_attribute("compression"), "piz");
  const Result made =
      RunTool(dir, {dir / "s.exr", "--clean-plate", "auto", "--write-plate", dir / "made.png", "-o",
                    dir / "o2.exr", "--compression", "piz"});
  ASSERT_EQ(made.code, 0) << Describe(made);
  const Result quality =
      RunTool(dir, {dir / "s.png", "--clean-plate", dir / "p.png", "-o", dir / "o.jpg", "--compare",
                    dir / "c2.exr", "--quality", "40"});
  ASSERT_EQ(quality.code, 0) << Describe(quality);
  std::unique_ptr<OIIO::ImageInput> sheet = OIIO::ImageInput::open(dir / "c2.exr");
  ASSERT_TRUE(sheet);
  EXPECT_NE(sheet->spec().get_string_attribute("compression"), "jpeg:40");
  // Still refused for the file it was given for.
  const Result png = RunTool(dir, {dir / "s.png", "-o", dir / "o.png", "--compare", dir / "c3.exr",
                                   "--compression", "piz"});
  EXPECT_EQ(png.code, 2) << Describe(png);
  EXPECT_NE(png.err.find("output '" + (dir / "o.png") + "'"), std::string::npos) << png.err;
}

// A module cut short would fault when the loader touches what is missing:
// every bad module is refused before it is mapped, for --info as for a render.
TEST(Modules, EveryBadModuleIsRefusedWithOneCodeBeforeItIsLoaded) {
  TempDir dir;
  WriteShotPair(dir, "s.png", "");
  const std::string module = Slurp(MORVALEN_MODULE_PATH);
  const auto write = [&](const std::string &name, const std::string &bytes) {
    std::ofstream(dir / name, std::ios::binary).write(bytes.data(), bytes.size());
  };
  write("half.so", module.substr(0, module.size() / 2));
  write("short.so", module.substr(0, module.size() - 100));
  write("header.so", module.substr(0, 40));
  const std::vector<uint8_t> pe = pe_builder::ModuleWith(pe_builder::MorvalenPipl());
  write("half.aex",
        std::string(pe.begin(), pe.begin() + static_cast<std::ptrdiff_t>(pe.size() * 3 / 4)));
  write("text.so", "not a module at all");
  fs::create_directory(dir / "folder.so");
  const std::pair<const char *, const char *> cases[] = {
      {"half.so", "cut short"},        {"short.so", "cut short"},   {"header.so", "cut short"},
      {"half.aex", "cut short"},       {"text.so", "not a module"}, {"folder.so", "is a folder"},
      {"missing.so", "does not exist"}};
  for (const auto &[name, why] : cases) {
    for (const bool info : {true, false}) {
      SCOPED_TRACE(std::string(name) + (info ? " --info" : " render"));
      const Result r = info ? RunTool(dir, {"--info", "--json", "--module", dir / name})
                            : RunTool(dir, {dir / "s.png", "--json", "--module", dir / name});
      EXPECT_EQ(r.code, 7) << Describe(r);
      EXPECT_NE(r.err.find("cannot load module '" + (dir / name) + "': "), std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
      const json j = ParseJson(r);
      EXPECT_EQ(j["exit_code"], 7);
    }
  }
}

}  // namespace
