/*
 * Finds the resources of type "PIPL" in a Windows module held in memory and turns their properties
 * into text. Reading runs one way: ReadHeaders collects the sections, Pe::Offset maps image
 * addresses to file offsets, ReadDirectory lists one directory of the resource tree, and ParsePipl
 * splits the data it leads to into properties. Offsets and lengths taken from the file are checked
 * before the bytes are read, and a bad one throws std::runtime_error. The describing functions
 * need only the parsed values; where a number is shorter than expected, its absent bytes count as
 * zero.
 */
#include "pipl.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <stdexcept>

namespace mrender {

namespace {

// The first character lands in the top byte, so Code("kind") is 0x6B696E64. Being constexpr, it
// can stand in case labels, and the char[5] parameter makes the compiler refuse a literal that is
// not four characters long. Going through unsigned char stops a character above 0x7F from
// sign-extending over the others.
constexpr uint32_t Code(const char (&c)[5]) {
  return static_cast<uint32_t>(static_cast<unsigned char>(c[0])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(c[1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(c[2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(c[3]));
}

// Bounds-checked little-endian reads over the file.
class Bytes {
 public:
  // Only a reference is kept, so the vector must outlive this object and keep its size.
  explicit Bytes(const std::vector<uint8_t> &data) : data_(data) {}

  void Need(uint64_t offset, uint64_t size, const char *what) const {
    // The test subtracts instead of adding, so a huge offset plus size cannot wrap round and pass.
    // The first half guarantees that the subtraction in the second does not go below zero.
    if (offset > data_.size() || size > data_.size() - offset) {
      throw std::runtime_error(std::string("truncated ") + what);
    }
  }
  uint16_t U16(uint64_t offset, const char *what) const {
    Need(offset, 2, what);
    return static_cast<uint16_t>(data_[offset] | data_[offset + 1] << 8);
  }
  uint32_t U32(uint64_t offset, const char *what) const {
    Need(offset, 4, what);
    // The bytes are widened before shifting: a byte of 0x80 or more would otherwise be shifted by
    // 24 as a signed int.
    return static_cast<uint32_t>(data_[offset]) | static_cast<uint32_t>(data_[offset + 1]) << 8 |
           static_cast<uint32_t>(data_[offset + 2]) << 16 |
           static_cast<uint32_t>(data_[offset + 3]) << 24;
  }
  // No bounds check here; the caller runs Need over the whole range first, as ParsePipl does.
  const uint8_t *At(uint64_t offset) const { return data_.data() + offset; }

 private:
  const std::vector<uint8_t> &data_;
};

struct Section {
  // ReadHeaders fills these by position, and this is not the order in the file, where the size
  // comes before the address or offset in both pairs.
  uint32_t virtual_address, virtual_size, raw_offset, raw_size;
};

struct Pe {
  std::vector<Section> sections;
  // Both stay 0 when the module has fewer than three data directories, which ReadPiplResources
  // then reports as having no resources.
  uint32_t resource_rva = 0, resource_size = 0;

  // The file offset of an address in the loaded image, `size` bytes of it in the file.
  uint64_t Offset(uint32_t rva, uint32_t size, const char *what) const {
    for (const Section &s : sections) {
      // A section may be larger in memory than in the file, or the reverse, so the larger size
      // decides whether the address belongs to it. The raw size then decides whether the bytes
      // exist.
      const uint64_t span = std::max(s.virtual_size, s.raw_size);
      if (rva >= s.virtual_address && rva - s.virtual_address < span) {
        const uint64_t within = rva - s.virtual_address;
        // With virtual_address 0x1000, raw_offset 0x400 and raw_size 0x200, 16 bytes at 0x1010
        // give offset 0x410. The same 16 bytes at 0x11F8 would end at 0x208 within the section,
        // past the raw data, and throw.
        if (within + size > s.raw_size) throw std::runtime_error(std::string("truncated ") + what);
        return s.raw_offset + within;
      }
    }
    throw std::runtime_error(std::string(what) + " lies outside every section");
  }
};

Pe ReadHeaders(const Bytes &b) {
  if (b.U16(0, "DOS header") != 0x5A4D) throw std::runtime_error("not a Windows module (no MZ)");
  const uint32_t pe = b.U32(0x3C, "DOS header");
  if (b.U32(pe, "PE header") != 0x00004550) throw std::runtime_error("not a PE file");
  // Offsets count from the four-byte signature: the 20-byte file header follows it, so the
  // optional header starts at 24.
  const uint16_t sections = b.U16(pe + 6, "PE header");
  const uint16_t optional_size = b.U16(pe + 20, "PE header");
  const uint64_t optional = pe + 24;
  const uint16_t magic = b.U16(optional, "optional header");
  uint64_t directories, count_at;
  // The 64-bit layout has wider address and size fields, which puts the directories 16 bytes
  // later. In both layouts their count is in the four bytes just before them.
  if (magic == 0x20B) {  // PE32+, 64-bit
    count_at = optional + 108;
    directories = optional + 112;
  } else if (magic == 0x10B) {
    count_at = optional + 92;
    directories = optional + 96;
  } else {
    throw std::runtime_error("unknown optional header");
  }
  Pe result;
  // Resources are directory number 2, counting from 0, so at least three must be present. An entry
  // is 8 bytes, address then size.
  if (b.U32(count_at, "optional header") > 2) {
    result.resource_rva = b.U32(directories + 2 * 8, "data directories");
    result.resource_size = b.U32(directories + 2 * 8 + 4, "data directories");
  }
  // The section table follows the optional header by its stated size, not by the size of the known
  // layout.
  const uint64_t table = optional + optional_size;
  for (uint16_t i = 0; i < sections; ++i) {
    const uint64_t at = table + uint64_t{i} * 40;
    b.Need(at, 40, "section table");
    // Checking the raw range of a section against the file here is what lets Pe::Offset return a
    // position without looking at the file's size again.
    b.Need(b.U32(at + 20, "section table"), b.U32(at + 16, "section table"), "section");
    result.sections.push_back({b.U32(at + 12, "section table"), b.U32(at + 8, "section table"),
                               b.U32(at + 20, "section table"), b.U32(at + 16, "section table")});
  }
  return result;
}

// The entries of one resource directory: name or id, and where they lead.
struct Entry {
  bool named;
  // For a named entry this still holds the low 31 bits, which ReadDirectory uses as the offset of
  // the name.
  uint32_t id;       // when not named
  std::string name;  // when named; UTF-16 narrowed, non-ASCII as '?'
  bool directory;
  uint32_t offset;  // from the start of the resource section
};

// A well-formed resource tree reaches each directory once and holds a few
// entries; a hostile one loops or repeats a directory to list millions.
constexpr uint32_t kMostResourceEntries = 65536;

// One Walk is passed through all the ReadDirectory calls for a module, so the limits apply to the
// whole tree and not to a single directory.
struct Walk {
  std::set<uint32_t> visited;  // directory offsets
  uint32_t entries = 0;
};

std::vector<Entry> ReadDirectory(const Bytes &b, uint64_t base, uint32_t size, uint32_t offset,
                                 Walk &walk) {
  if (offset > size || size - offset < 16) throw std::runtime_error("truncated resource directory");
  if (!walk.visited.insert(offset).second)
    throw std::runtime_error("resource directories point back at each other");
  const uint64_t at = base + offset;
  // Named entries and numbered entries are counted separately but stored in one run, so the sum
  // covers both. Two 16-bit counts cannot overflow 32 bits.
  const uint32_t count =
      uint32_t{b.U16(at + 12, "resource directory")} + b.U16(at + 14, "resource directory");
  // walk.entries never passes the limit, so the subtraction cannot wrap: after 65000 entries, a
  // directory may hold at most 536 more.
  if (count > kMostResourceEntries - walk.entries)
    throw std::runtime_error("more than " + std::to_string(kMostResourceEntries) +
                             " resource entries");
  walk.entries += count;
  std::vector<Entry> entries;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t e = at + 16 + uint64_t{i} * 8;
    if (e + 8 > base + size) throw std::runtime_error("truncated resource directory");
    const uint32_t name = b.U32(e, "resource entry");
    const uint32_t target = b.U32(e + 4, "resource entry");
    // The top bit is a flag in both words. A name of 0x80000120 means a string at 0x120 from the
    // start of the resources; the same bit in the target means another directory and not data.
    Entry entry{(name & 0x80000000u) != 0, name & 0x7FFFFFFFu, "", (target & 0x80000000u) != 0,
                target & 0x7FFFFFFFu};
    if (entry.named) {
      const uint32_t at_name = entry.id;
      if (at_name > size || size - at_name < 2) throw std::runtime_error("truncated resource name");
      const uint16_t length = b.U16(base + at_name, "resource name");
      // The length counts 16-bit units and excludes its own two bytes. The check before it ensures
      // that at least those two remain, so the subtraction holds.
      if (size - at_name - 2 < uint32_t{length} * 2)
        throw std::runtime_error("truncated resource name");
      for (uint16_t k = 0; k < length; ++k) {
        const uint16_t ch = b.U16(base + at_name + 2 + uint64_t{k} * 2, "resource name");
        entry.name += ch < 0x80 ? static_cast<char>(ch) : '?';
      }
    }
    entries.push_back(entry);
  }
  return entries;
}

// Positions in p count from the start of the resource, and p stays at or below size, which the
// unsigned subtractions in the loop depend on. The length check at the top makes this true for the
// first property.
PiplResource ParsePipl(const Bytes &b, uint64_t at, uint32_t size) {
  PiplResource pipl;
  if (size < 10) throw std::runtime_error("PiPL shorter than its header");
  pipl.version = b.U16(at, "PiPL header");
  pipl.reserved = b.U32(at + 2, "PiPL header");
  const uint32_t count = b.U32(at + 6, "PiPL header");
  uint64_t p = 10;
  // A huge count reserves nothing in advance: a turn needs 16 more bytes of the resource or it
  // throws.
  for (uint32_t i = 0; i < count; ++i) {
    if (size - p < 16)
      throw std::runtime_error("PiPL property " + std::to_string(i + 1) + " truncated");
    PiplProperty property;
    property.vendor = b.U32(at + p, "PiPL property");
    property.key = b.U32(at + p + 4, "PiPL property");
    property.id = b.U32(at + p + 8, "PiPL property");
    const uint32_t length = b.U32(at + p + 12, "PiPL property");
    p += 16;
    if (size - p < length)
      throw std::runtime_error("PiPL property " + std::to_string(i + 1) +
                               " runs past the resource");
    b.Need(at + p, length, "PiPL property");
    property.value.assign(b.At(at + p), b.At(at + p) + length);
    p += (uint64_t{length} + 3) / 4 * 4;  // values are padded to four bytes
    // The padding after the last value may be absent: a 5-byte value advances p by 8 even if only
    // 5 bytes remain. Without the clamp, size - p would wrap on the next turn; with it, a further
    // property is reported as truncated.
    if (p > size) p = size;
    pipl.properties.push_back(std::move(property));
  }
  return pipl;
}

}  // namespace

bool LooksLikePe(const std::vector<uint8_t> &file) {
  return file.size() >= 2 && file[0] == 'M' && file[1] == 'Z';
}

std::vector<PiplResource> ReadPiplResources(const std::vector<uint8_t> &file) {
  const Bytes b(file);
  const Pe pe = ReadHeaders(b);
  if (pe.resource_rva == 0 || pe.resource_size == 0)
    throw std::runtime_error("the module has no resources");
  // The whole resource range has to lie in the raw data of one section, so an offset below size
  // can simply be added to base.
  const uint64_t base = pe.Offset(pe.resource_rva, pe.resource_size, "resource section");
  const uint32_t size = pe.resource_size;

  std::vector<PiplResource> found;
  Walk walk;
  // Three levels: type, then id or name, then language.
  for (const Entry &type : ReadDirectory(b, base, size, 0, walk)) {
    // The type is matched by its string, so types that go by number are passed over.
    if (!type.named || type.name != "PIPL" || !type.directory) continue;
    for (const Entry &name : ReadDirectory(b, base, size, type.offset, walk)) {
      if (!name.directory) continue;
      for (const Entry &language : ReadDirectory(b, base, size, name.offset, walk)) {
        if (language.directory) continue;
        if (language.offset > size || size - language.offset < 16)
          throw std::runtime_error("truncated resource data entry");
        // Unlike the offsets in the directories, this is an address in the loaded image, so it
        // goes through pe.Offset instead of being added to base.
        const uint32_t rva = b.U32(base + language.offset, "resource data entry");
        const uint32_t length = b.U32(base + language.offset + 4, "resource data entry");
        PiplResource pipl = ParsePipl(b, pe.Offset(rva, length, "PiPL data"), length);
        // A named entry's id is the offset of its string, which means nothing to a reader, so 0 is
        // stored instead.
        pipl.resource_id = name.named ? 0 : name.id;
        pipl.resource_name = name.name;
        pipl.language = language.id;
        found.push_back(std::move(pipl));
      }
    }
  }
  if (found.empty()) throw std::runtime_error("the module has no PIPL resource");
  return found;
}

std::string FourCharCode(uint32_t code) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>(code >> shift & 0xFF);
    // Bytes outside printable ASCII become '?', so different codes can give the same text.
    text += c >= 0x20 && c < 0x7F ? c : '?';
  }
  return text;
}

namespace {

std::string Hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

// Bits are cleared as they are named, and whatever is left is added in hex so that no set bit goes
// unseen. For DescribeOutFlags, 0x02000001 gives "0x02000001 DEEP_COLOR_AWARE | 0x00000001".
std::string FlagText(uint32_t flags, const std::vector<std::pair<uint32_t, const char *>> &names) {
  std::string text = Hex32(flags);
  std::string list;
  for (const auto &[bit, name] : names) {
    if (flags & bit) {
      list += list.empty() ? " " : " | ";
      list += name;
      flags &= ~bit;
    }
  }
  if (flags != 0) list += (list.empty() ? " " : " | ") + Hex32(flags);
  return text + list;
}

// Stops at the end of the value, leaving absent bytes as zero. At most four bytes may be asked
// for, since the shift has to stay below 32.
uint32_t LittleEndian(const std::vector<uint8_t> &v, std::size_t at, std::size_t bytes) {
  uint32_t value = 0;
  for (std::size_t i = 0; i < bytes && at + i < v.size(); ++i)
    value |= uint32_t{v[at + i]} << (8 * i);
  return value;
}

}  // namespace

std::string DescribeVersion(uint32_t packed) {
  // The version number is split: its low three bits start at bit 19 and four more at bit 26. So
  // 0x00080000 is version 1, and version 8 is 0x04000000.
  const uint32_t version = (packed >> 19 & 7u) | (packed >> 26 & 0xFu) << 3;
  const uint32_t sub = packed >> 15 & 0xFu;
  const uint32_t bug = packed >> 11 & 0xFu;
  const uint32_t stage = packed >> 9 & 3u;
  const uint32_t build = packed & 0x1FFu;
  // The stage is two bits wide, so it cannot index past these four names.
  static const char *const kStages[] = {"develop", "alpha", "beta", "release"};
  return std::to_string(version) + "." + std::to_string(sub) + "." + std::to_string(bug) + " " +
         kStages[stage] + ", build " + std::to_string(build) + " (" + Hex32(packed) + ")";
}

std::string DescribeOutFlags(uint32_t flags) {
  return FlagText(flags, {{0x00000100u, "DISPLAY_ERROR_MESSAGE"},
                          {0x00020000u, "REFRESH_UI"},
                          {0x00400000u, "FORCE_RERENDER"},
                          {0x02000000u, "DEEP_COLOR_AWARE"},
                          {0x04000000u, "SEND_UPDATE_PARAMS_UI"}});
}

std::string DescribeOutFlags2(uint32_t flags) {
  return FlagText(flags,
                  {{0x00000400u, "SUPPORTS_SMART_RENDER"}, {0x00001000u, "FLOAT_COLOR_AWARE"}});
}

std::string PiplKeyLabel(uint32_t key) {
  switch (key) {
    case Code("kind"):
      return "kind";
    case Code("name"):
      return "name";
    case Code("catg"):
      return "category";
    case Code("8664"):
      return "entry point (Windows x64)";
    case Code("ePVR"):
      return "PiPL version";
    case Code("eSVR"):
      return "effect spec version";
    case Code("eVER"):
      return "version";
    case Code("eINF"):
      return "info flags";
    case Code("eGLO"):
      return "out_flags";
    case Code("eGL2"):
      return "out_flags2";
    case Code("eMNA"):
      return "match name";
    case Code("aeFL"):
      return "reserved";
  }
  return FourCharCode(key);
}

std::string DescribePiplValue(const PiplProperty &property) {
  const std::vector<uint8_t> &v = property.value;
  switch (property.key) {
    case Code("kind"):
      return FourCharCode(LittleEndian(v, 0, 4));
    case Code("name"):
    case Code("catg"):
    case Code("eMNA"): {  // a length byte, then the characters
      if (v.empty()) return "";
      // The length byte is limited to the bytes present: a length of 10 in a 5-byte value gives 4
      // characters. Padding after the characters is dropped.
      const std::size_t n = std::min<std::size_t>(v[0], v.size() - 1);
      return std::string(v.begin() + 1, v.begin() + 1 + static_cast<std::ptrdiff_t>(n));
    }
    case Code("8664"): {  // NUL-terminated
      std::string text;
      for (uint8_t c : v) {
        if (c == 0) break;
        text += static_cast<char>(c);
      }
      return text;
    }
    case Code("ePVR"):
    case Code("eSVR"):
      // Two 16-bit halves, the first one before the dot: bytes 0D 00 1C 00 read "13.28".
      return std::to_string(LittleEndian(v, 0, 2)) + "." + std::to_string(LittleEndian(v, 2, 2));
    case Code("eVER"):
      return DescribeVersion(LittleEndian(v, 0, 4));
    case Code("eGLO"):
      return DescribeOutFlags(LittleEndian(v, 0, 4));
    case Code("eGL2"):
      return DescribeOutFlags2(LittleEndian(v, 0, 4));
    case Code("eINF"): {
      char text[16];
      std::snprintf(text, sizeof text, "0x%04X", LittleEndian(v, 0, 2));
      return text;
    }
    case Code("aeFL"):
      return Hex32(LittleEndian(v, 0, 4));
  }
  std::string hex;
  for (uint8_t c : v) {
    char byte[4];
    std::snprintf(byte, sizeof byte, "%02X", c);
    hex += byte;
  }
  return hex.empty() ? "(empty)" : hex;
}

}  // namespace mrender
