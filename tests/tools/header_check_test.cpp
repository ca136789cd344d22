// The header checks before the image library: what the library's own
// writer makes passes, headers that lie about sizes are refused.
#include "header_check.h"

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads the raw bytes with no whitespace skipped or line ends changed. A file that cannot be
// opened gives an empty vector, not an error, so callers check for empty where that would muddle
// the result.
Bytes Load(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// HeaderFault takes the bytes and the file's size apart; here both describe the whole file. An
// empty string means it found nothing to refuse.
std::string Fault(const Bytes &file) { return mtool::HeaderFault(file, file.size()); }

struct TempDir : support::TempDir {
  TempDir() : support::TempDir("morvalen-header-test") {}
};

// A small image in `name`'s format, as the library writes it.
Bytes Written(const TempDir &dir, const std::string &name, OIIO::TypeDesc type, int channels,
              const std::function<void(OIIO::ImageSpec &)> &more = nullptr) {
  // The expected messages below quote this size ("100000x5", "7x5 pixels (210 bytes)"), so a
  // change here must be made there too.
  const int w = 7, h = 5;
  std::vector<float> pixels(static_cast<std::size_t>(w * h * channels), 0.5f);
  // The name's extension picks the writer, so "a.dpx" gives DPX and "d.exr" OpenEXR. A failure
  // here or below returns an empty vector.
  std::unique_ptr<OIIO::ImageOutput> out = OIIO::ImageOutput::create(dir / name);
  if (!out) return {};
  OIIO::ImageSpec spec(w, h, channels, type);
  // Must run before open, which takes the spec as it then stands.
  if (more) more(spec);
  // Closing is part of the condition because the file is complete only after it, and Load reads it
  // back straight away.
  if (!out->open(dir / name, spec) || !out->write_image(OIIO::TypeDesc::FLOAT, pixels.data()) ||
      !out->close())
    return {};
  return Load(dir / name);
}

// Overwrites four bytes, lowest first: 100000 (0x186A0) becomes A0 86 01 00. There is no bounds
// check, so the caller keeps at + 3 inside the vector.
void Put32(Bytes &b, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put16(Bytes &b, std::size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

TEST(HeaderCheck, FilesTheLibraryWritesPass) {
  const TempDir dir;
  struct Case {
    const char *name;
    OIIO::TypeDesc type;
    int channels;
  } const cases[] = {
      {"a.dpx", OIIO::TypeDesc::UINT8, 3},  {"b.dpx", OIIO::TypeDesc::UINT16, 4},
      {"c.dpx", OIIO::TypeDesc::FLOAT, 3},  {"d.exr", OIIO::TypeDesc::HALF, 4},
      {"e.exr", OIIO::TypeDesc::FLOAT, 3},  {"f.png", OIIO::TypeDesc::UINT8, 3},
      {"g.tif", OIIO::TypeDesc::UINT16, 4},
  };
  for (const Case &c : cases) {
    const Bytes file = Written(dir, c.name, c.type, c.channels);
    // Stops here if the library could not write the image, so that failure is not taken for a
    // verdict on a header.
    ASSERT_FALSE(file.empty()) << c.name;
    EXPECT_EQ(Fault(file), "") << c.name;
  }
  // Ten-bit DPX packs three values in a word; tiles and long metadata in OpenEXR.
  EXPECT_EQ(Fault(Written(dir, "h.dpx", OIIO::TypeDesc::UINT16, 3,
                          [](OIIO::ImageSpec &s) { s.attribute("oiio:BitsPerSample", 10); })),
            "");
  EXPECT_EQ(Fault(Written(dir, "i.exr", OIIO::TypeDesc::HALF, 3,
                          [](OIIO::ImageSpec &s) {
                            s.tile_width = s.tile_height = 16;
                            // Long, but the text really is in the file: size alone is no reason to
                            // refuse an attribute.
                            s.attribute("Software", std::string(100000, 'x'));
                          })),
            "");
}

TEST(HeaderCheck, TheFuzzersFilesAreRefusedBeforeTheLibrary) {
  struct Case {
    // A part of the message is enough; it is searched for, not compared whole.
    const char *file, *says;
  } const cases[] = {
      {"negalloc.dpx", "image data starts outside the file"},
      {"assert.dpx", "image data starts outside the file"},
      {"bigmeta.dpx", "claims 825193984 bytes of header"},
      {"bigattr.exr", "attribute 'Software' claims 1953759344 bytes in a file of 1303"},
      {"channel-pixel-type.exr", "channel 'B' of pixel type 65281"},
  };
  for (const Case &c : cases) {
    const Bytes file = Load(std::string(MORVALEN_HOSTILE_DIR "/") + c.file);
    ASSERT_FALSE(file.empty()) << c.file;
    EXPECT_NE(Fault(file).find(c.says), std::string::npos) << c.file << ": " << Fault(file);
  }
  // The counterpart: a file from the same folder that must pass, so a check that refused them all
  // would fail here.
  EXPECT_EQ(Fault(Load(MORVALEN_HOSTILE_DIR "/float-above-half-max.exr")), "");
}

TEST(HeaderCheck, DpxFieldsThatLieAreRefused) {
  const TempDir dir;
  const Bytes good = Written(dir, "a.dpx", OIIO::TypeDesc::UINT16, 3);
  // Put16 and Put32 write little-endian, so the patches below mean what they say only if the
  // header has that byte order too.
  ASSERT_EQ(std::string(good.begin(), good.begin() + 4), "XPDS") << "written little-endian";
  struct Case {
    const char *what;
    // Each change spoils one field by its byte offset: 4 is where the image data starts, 32 the
    // user data's size, 770 the element count, 772 the width. The first element begins at 780,
    // with its bit depth at +23 and its own data offset at +28.
    std::function<void(Bytes &)> change;
    const char *says;
  } const cases[] = {
      {"no elements", [](Bytes &b) { Put16(b, 770, 0); }, "0 image elements"},
      {"nine elements", [](Bytes &b) { Put16(b, 770, 9); }, "9 image elements"},
      {"no width", [](Bytes &b) { Put32(b, 772, 0); }, "no image size"},
      {"huge", [](Bytes &b) { Put32(b, 772, 100000); }, "claims 100000x5 pixels"},
      {"odd bits", [](Bytes &b) { b[780 + 23] = 7; }, "of 7 bits"},
      {"user data", [](Bytes &b) { Put32(b, 32, 1u << 30); }, "bytes of user data"},
      {"data offset", [](Bytes &b) { Put32(b, 4, 1u << 30); }, "starts outside the file"},
      {"element offset", [](Bytes &b) { Put32(b, 780 + 28, 1u << 30); }, "claims 7x5 pixels"},
  };
  for (const Case &c : cases) {
    // A fresh copy for each case, so one lie never hides behind another.
    Bytes bad = good;
    c.change(bad);
    EXPECT_NE(Fault(bad).find(c.says), std::string::npos) << c.what << ": " << Fault(bad);
  }
  // A file cut inside its pixels: they cannot all be there.
  const Bytes cut_short(good.begin(), good.begin() + 8192 + 100);
  // 7 x 5 pixels x 3 channels x 2 bytes is 210, more than the 100 bytes kept after 8192.
  EXPECT_NE(Fault(cut_short).find("claims 7x5 pixels (210 bytes)"), std::string::npos)
      << Fault(cut_short);
  // From the magic alone to one byte short of the 2048-byte header.
  for (std::size_t cut : {std::size_t{4}, std::size_t{100}, std::size_t{2047}}) {
    const Bytes head(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_EQ(mtool::HeaderFault(head, cut), "a DPX header cut short") << cut;
  }
}

TEST(HeaderCheck, OpenExrAttributesLongerThanTheFileAreRefused) {
  const TempDir dir;
  const Bytes good = Written(dir, "a.exr", OIIO::TypeDesc::HALF, 3);
  // The first attribute's size field: after the magic, the version, and two names.
  std::size_t at = 8;
  while (good[at] != 0) ++at;
  // Steps over the name's closing zero to the type's first letter. An 8-letter name and a 6-letter
  // type would leave the size field at 8 + 9 + 7 = 24.
  ++at;
  while (good[at] != 0) ++at;
  ++at;
  // The largest signed value, one that turns negative when read as signed, and the file's own
  // length, which cannot fit since the value starts well after byte 0.
  for (const uint32_t size : {0x7FFFFFFFu, 0x80000000u, static_cast<uint32_t>(good.size())}) {
    Bytes bad = good;
    Put32(bad, at, size);
    EXPECT_NE(Fault(bad).find("claims"), std::string::npos) << size << ": " << Fault(bad);
  }
  // Every cut inside the header is seen as one.
  for (std::size_t cut = 4; cut < at; cut += 3) {
    const Bytes head(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
    // Which fault is left open, as the cut may fall in the version or in either name.
    EXPECT_NE(mtool::HeaderFault(head, cut), "") << cut;
  }
}

TEST(HeaderCheck, OpenExrChannelListsThatCannotBeAreRefused) {
  const TempDir dir;
  const Bytes good = Written(dir, "a.exr", OIIO::TypeDesc::HALF, 3);
  // The length is given because the text holds zeros: without it the string would end after
  // "channels". 8 + 1 + 6 + 1 is 16.
  const std::string key("channels\0chlist\0", 16);
  const auto found = std::search(good.begin(), good.end(), key.begin(), key.end());
  ASSERT_NE(found, good.end());
  // The list's size, then its first entry: "B", its pixel type, sampling.
  const std::size_t size_at = static_cast<std::size_t>(found - good.begin()) + key.size();
  // Past the list's four-byte size and the name "B" with its closing zero.
  const std::size_t type_at = size_at + 4 + 2;
  ASSERT_EQ(good[type_at - 2], 'B');
  struct Case {
    const char *what;
    // An entry here takes 18 bytes: name 2, type 4, four more, then x and y sampling at type_at +
    // 8 and + 12. A size of 10 therefore ends before the sampling, and 3 * 18 = 54 covers the
    // three entries but not the zero that closes the list. Zeroing the "B" puts that closing zero
    // first, which makes the list empty.
    std::function<void(Bytes &)> change;
    const char *says;
  } const cases[] = {
      {"pixel type 3", [&](Bytes &b) { Put32(b, type_at, 3); }, "channel 'B' of pixel type 3"},
      {"negative type", [&](Bytes &b) { Put32(b, type_at, 0xFFFFFFFFu); }, "of pixel type -1"},
      {"no x sampling", [&](Bytes &b) { Put32(b, type_at + 8, 0); }, "sampled every 0x1 pixels"},
      {"negative y", [&](Bytes &b) { Put32(b, type_at + 12, 0x80000000u); }, "every 1x-2147483648"},
      {"no channels", [&](Bytes &b) { b[type_at - 2] = 0; }, "with no channels"},
      {"list shorter than its entries", [&](Bytes &b) { Put32(b, size_at, 10); },
       "channel 'B' is cut short"},
      {"no end", [&](Bytes &b) { Put32(b, size_at, 3 * 18); }, "channel list with no end"},
  };
  for (const Case &c : cases) {
    Bytes bad = good;
    c.change(bad);
    EXPECT_NE(Fault(bad).find(c.says), std::string::npos) << c.what << ": " << Fault(bad);
  }
  // Every pixel type the library writes passes.
  for (const OIIO::TypeDesc type :
       {OIIO::TypeDesc::UINT32, OIIO::TypeDesc::HALF, OIIO::TypeDesc::FLOAT})
    EXPECT_EQ(Fault(Written(dir, "b.exr", type, 2)), "") << type;
}

}  // namespace
