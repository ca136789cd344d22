// The PiPL reader over Windows module files.
#include "pipl.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "pe_builder.h"

namespace {

// The expected text is spelled out in full, so a change in either the built resource or the
// wording of DescribePiplValue shows up here.
TEST(PiplReader, ReadsEveryPropertyOfTheEffectsResource) {
  const std::vector<uint8_t> file = pe_builder::ModuleWith(pe_builder::MorvalenPipl());
  ASSERT_TRUE(mrender::LooksLikePe(file));
  const std::vector<mrender::PiplResource> found = mrender::ReadPiplResources(file);
  ASSERT_EQ(found.size(), 1u) << "the other resource type is not a PiPL";
  const mrender::PiplResource &pipl = found[0];
  EXPECT_EQ(pipl.resource_id, 16000u);
  EXPECT_EQ(pipl.language, 1033u);
  EXPECT_EQ(pipl.version, 1);
  ASSERT_EQ(pipl.properties.size(), 12u);
  // Matched by position: entry i describes property i, so the order is that of the properties in
  // the resource. The size assertion above must stay fatal, because the loop indexes twelve
  // properties.
  const std::pair<const char *, const char *> expected[] = {
      {"kind", "eFKT"},
      {"name", "Morvalen"},
      {"catg", "Zorvik Tools"},
      {"8664", "EntryPointFunc"},
      {"ePVR", "2.0"},
      {"eSVR", "13.0"},
      {"eVER", "1.0.0 release, build 0 (0x00080600)"},
      {"eINF", "0x0000"},
      {"eGLO", "0x06000000 DEEP_COLOR_AWARE | SEND_UPDATE_PARAMS_UI"},
      {"eGL2", "0x00001400 SUPPORTS_SMART_RENDER | FLOAT_COLOR_AWARE"},
      {"eMNA", "ADBE ZorvikToolsMorvalen"},
      {"aeFL", "0x00000000"},
  };
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(mrender::FourCharCode(pipl.properties[i].vendor), "8BIM");
    EXPECT_EQ(mrender::FourCharCode(pipl.properties[i].key), expected[i].first);
    EXPECT_EQ(mrender::DescribePiplValue(pipl.properties[i]), expected[i].second)
        << expected[i].first;
  }
  // "Zorvik Tools" has 12 characters but its value holds 16 bytes. The reader keeps the padding,
  // and only the description leaves it out.
  EXPECT_EQ(pipl.properties[2].value.size(), 16u) << "text length counts the padding";
}

TEST(PiplReader, EveryTruncationIsRefusedWithoutReadingPastTheEnd) {
  const std::vector<uint8_t> file = pe_builder::ModuleWith(pe_builder::MorvalenPipl());
  for (std::size_t size = 0; size < file.size(); ++size) {
    // Each prefix is copied into its own vector, so a memory checker can notice a read past the
    // cut; a view into the whole file would hide it. The loop stops one byte short of the full
    // size, since the complete module is readable.
    const std::vector<uint8_t> cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_THROW(mrender::ReadPiplResources(cut), std::runtime_error) << "cut at " << size;
  }
}

TEST(PiplReader, RefusesModulesWithoutAPipl) {
  std::vector<uint8_t> file = pe_builder::ModuleWith(pe_builder::MorvalenPipl());
  std::vector<uint8_t> renamed = file;
  // The type name "PIPL" is the resource section's only UTF-16 "P", "I", …
  for (std::size_t i = 0; i + 2 < renamed.size(); ++i) {
    // UTF-16 stores each of these letters as its byte followed by a zero. Changing one letter
    // leaves sizes and offsets alone, so the reader gets as far as looking for the type and
    // reports that exact reason.
    if (renamed[i] == 'P' && renamed[i + 1] == 0 && renamed[i + 2] == 'I') {
      renamed[i] = 'X';
      break;
    }
  }
  try {
    mrender::ReadPiplResources(renamed);
    ADD_FAILURE() << "found a PiPL under another name";
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "the module has no PIPL resource");
  }
  // Just the two signature letters and zeros: the header offset at byte 60 reads as 0 and leads
  // back to "MZ", not to a PE signature.
  std::vector<uint8_t> not_pe(64, 0);
  not_pe[0] = 'M';
  not_pe[1] = 'Z';
  EXPECT_THROW(mrender::ReadPiplResources(not_pe), std::runtime_error);
}

// Directories that point back at themselves listed 32 million resources and
// aborted after 5.5 GB; each is read once now, and the entries are capped.
TEST(PiplReader, ResourceDirectoriesThatLoopAreRefused) {
  std::ifstream in(MORVALEN_HOSTILE_DIR "/pipl-resource-cycles.aex", std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  // A file that could not be opened gives an empty vector, so the size check stops the test here
  // with a clear cause.
  ASSERT_EQ(file.size(), 5032u);
  try {
    mrender::ReadPiplResources(file);
    ADD_FAILURE() << "a looping resource tree was read";
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "resource directories point back at each other");
  }
}

TEST(PiplReader, APropertyLongerThanItsResourceIsRefused) {
  std::vector<uint8_t> pipl = pe_builder::MorvalenPipl();
  // The length is patched before the module is built around it, so only the property is wrong.
  // 0x7FFFFFF0 is 15 below the largest signed 32-bit value, so adding an offset of 16 or more in
  // that type would overflow.
  pe_builder::Put32(pipl, 10 + 12, 0x7FFFFFF0u);  // the first property's length
  EXPECT_THROW(mrender::ReadPiplResources(pe_builder::ModuleWith(pipl)), std::runtime_error);
}

TEST(EffectVersion, DecodesThePackedFields) {
  // 0x00080600 is 1 << 19, major version 1, plus 3 << 9, the release stage; the low nine bits are
  // the build, 0.
  EXPECT_EQ(mrender::DescribeVersion(0x00080600), "1.0.0 release, build 0 (0x00080600)");
  // 9.15.15 beta build 511: version bits in two places, every field full.
  const uint32_t packed = (1u << 26) | (1u << 19) | (15u << 15) | (15u << 11) | (2u << 9) | 511u;
  // The high bit group counts eights: 1 at bit 26 gives 8, and 1 at bit 19 makes it 9. The 24
  // characters end with the space after 511, which proves the build number has no further digit.
  EXPECT_EQ(mrender::DescribeVersion(packed).substr(0, 24), "9.15.15 beta, build 511 ");
  // A set bit without a name is printed in hex after the named ones, not dropped.
  EXPECT_EQ(mrender::DescribeOutFlags(0x06000001),
            "0x06000001 DEEP_COLOR_AWARE | SEND_UPDATE_PARAMS_UI | 0x00000001");
}

}  // namespace
