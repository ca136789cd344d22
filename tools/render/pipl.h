// The PiPL resource of a Windows effect module, read from the PE file's
// resource section: what the host reads about an effect before loading it.
// Hand-written: no library reads PiPLs, and a PE resource walk is small.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mrender {

struct PiplProperty {
  uint32_t vendor = 0, key = 0, id = 0;  // four-character codes, first character high
  std::vector<uint8_t> value;            // as long as the length field says
};

struct PiplResource {
  uint32_t resource_id = 0;  // 0 for a resource that goes by name
  std::string resource_name;
  uint32_t language = 0;
  uint16_t version = 0;
  uint32_t reserved = 0;
  std::vector<PiplProperty> properties;
};

// True when the bytes start like a Windows executable ("MZ").
bool LooksLikePe(const std::vector<uint8_t> &file);

// Every resource of type "PIPL" in a PE file. Throws std::runtime_error
// saying what is wrong with a malformed file.
std::vector<PiplResource> ReadPiplResources(const std::vector<uint8_t> &file);

// "8BIM" from its integer.
std::string FourCharCode(uint32_t code);

// One property's value as text: strings, version pairs, flag words; the
// bytes in hex for keys it does not know.
std::string DescribePiplValue(const PiplProperty &property);
// A short label for a property key ("name", "category", …), or the key itself.
std::string PiplKeyLabel(uint32_t key);

}  // namespace mrender

namespace mrender {

// "1.0.0 release, build 0 (0x00080600)" from a packed effect version.
std::string DescribeVersion(uint32_t packed);
// "0x06000000 DEEP_COLOR_AWARE | SEND_UPDATE_PARAMS_UI" and the like.
std::string DescribeOutFlags(uint32_t flags);
std::string DescribeOutFlags2(uint32_t flags);

}  // namespace mrender
