// Names as a pipeline hands them over: bytes that are not UTF-8, and `#`
// in a name that is not a pattern.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "pe_builder.h"
#include "shots.h"
#include "tool_support.h"

namespace {

using namespace tool_test;
using nlohmann::json;

// Each test builds its inputs in a fresh temporary folder, runs the tool on them and judges it by
// exit code, output text and the files left behind. Shots come from one small seeded generator,
// and an empty name skips that image. Hex gives the expected form of the fields that carry raw
// name bytes.
void WriteShotPair(const TempDir &dir, const std::string &source, const std::string &plate) {
  const Shot shot = MakeShot(20, 12, 1, false, false);
  if (!source.empty()) WriteShotImage(dir / source, shot.source, 20, 12, 3, OIIO::TypeDesc::UINT8);
  if (!plate.empty()) WriteShotImage(dir / plate, shot.plate, 20, 12, 3, OIIO::TypeDesc::UINT8);
}

// Two lowercase digits per byte, high half first, so E9 gives "e9". The loop variable is unsigned
// because a negative char would index outside the digits.
std::string Hex(const std::string &s) {
  std::string out;
  for (unsigned char c : s) {
    const char digits[] = "0123456789abcdef";
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Latin-1 names, as an old file server gives them: é is the byte E9.
TEST(Names, NotUtf8GoIntoTheJsonWithTheirBytesBeside) {
  TempDir dir;
  const std::string source = "pr\xE9vu.png", output = "r\xE9sultat.png";
  WriteShotPair(dir, source, "p.png");
  const Result r =
      RunTool(dir, {dir / source, "--clean-plate", dir / "p.png", "-o", dir / output, "--json"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  // With exceptions off, bad JSON comes back as a discarded value. The parser also rejects strings
  // that are not UTF-8, so a raw E9 in the output would fail here.
  const json j = json::parse(r.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << r.out;
  const json &frame = j["frames"][0];
  // The lone E9 becomes EF BF BD, the UTF-8 form of U+FFFD. That loses the original byte, which is
  // why the hex fields are checked too.
  EXPECT_EQ(frame["source"], dir / "pr\xEF\xBF\xBDvu.png");
  EXPECT_EQ(frame["source_bytes"], Hex(dir / source));
  EXPECT_EQ(frame["output_bytes"], Hex(dir / output));
  // Keyed by the argument's position, as a string: the source is argument 0.
  EXPECT_EQ(j["command_line_bytes"]["0"], Hex(dir / source));
  EXPECT_TRUE(fs::exists(dir / output));
  // A failure names the file too.
  const Result missing = RunTool(dir, {dir / "absent\xFF.png", "--json"});
  EXPECT_EQ(missing.code, 3) << Describe(missing);
  const json m = json::parse(missing.out, nullptr, false);
  ASSERT_FALSE(m.is_discarded()) << missing.out;
  EXPECT_EQ(m["exit_code"], 3);
  EXPECT_TRUE(m["failure"].contains("message_bytes")) << m.dump();
}

TEST(Names, InfoJsonTakesAPiplNameThatIsNotUtf8) {
  TempDir dir;
  // Ten header bytes, with the property count at offset 6. Property pads relative to these ten, so
  // they must be there before the first call.
  std::vector<uint8_t> pipl(10);
  pe_builder::Put16(pipl, 0, 1);
  pe_builder::Put32(pipl, 6, 2);
  pe_builder::Property(pipl, "kind", pe_builder::Word32(pe_builder::Code("eFKT")), 4);
  // One length byte and nine characters make 10, padded to 12, the length passed.
  pe_builder::Property(pipl, "name", pe_builder::Pascal("Morv\xE4len\xFF"), 12);
  const std::vector<uint8_t> pe = pe_builder::ModuleWith(pipl);
  // The temporary stream closes at the end of this statement, so the module is complete on disk
  // before the tool opens it.
  std::ofstream(dir / "Odd.aex", std::ios::binary)
      .write(reinterpret_cast<const char *>(pe.data()), static_cast<std::streamsize>(pe.size()));
  const Result r = RunTool(dir, {"--info", "--json", "--module", dir / "Odd.aex"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  const json j = json::parse(r.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << r.out;
  EXPECT_NE(r.out.find("Morv\xEF\xBF\xBDlen\xEF\xBF\xBD"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(Hex("Morv\xE4len\xFF")), std::string::npos) << r.out;
}

TEST(Names, AHashInAOneFrameOutputIsAPlainNameWhenAsked) {
  TempDir dir;
  WriteShotPair(dir, "take#1.png", "p.png");
  const std::vector<std::string> args = {dir / "take#1.png", "--clean-plate", dir / "p.png", "-o",
                                         dir / "take#1_even.png"};
  const Result refused = RunTool(dir, args);
  EXPECT_EQ(refused.code, 2) << Describe(refused);
  EXPECT_NE(refused.err.find("--plain-names"), std::string::npos) << refused.err;
  std::vector<std::string> plain = args;
  plain.push_back("--plain-names");
  const Result r = RunTool(dir, plain);
  ASSERT_EQ(r.code, 0) << Describe(r);
  EXPECT_EQ(ReadValues(dir / "take#1_even.png").w, 20);
  // A frame range contradicts a plain name, so the two together are a usage error.
  plain.insert(plain.end(), {"--frames", "1-2"});
  EXPECT_EQ(RunTool(dir, plain).code, 2);
}

}  // namespace
