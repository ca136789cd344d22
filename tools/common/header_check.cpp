#include "header_check.h"

#include <algorithm>
#include <cstring>

namespace mtool {

namespace {

class Reader {
 public:
  Reader(const std::vector<uint8_t> &head, bool big_endian) : head_(head), big_(big_endian) {}

  bool Has(std::size_t at, std::size_t n) const {
    return at <= head_.size() && n <= head_.size() - at;
  }
  uint32_t U32(std::size_t at) const {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const uint32_t byte = head_[at + static_cast<std::size_t>(i)];
      v |= big_ ? byte << (8 * (3 - i)) : byte << (8 * i);
    }
    return v;
  }
  uint16_t U16(std::size_t at) const {
    const uint32_t a = head_[at], b = head_[at + 1];
    return static_cast<uint16_t>(big_ ? a << 8 | b : b << 8 | a);
  }
  uint8_t U8(std::size_t at) const { return head_[at]; }

 private:
  const std::vector<uint8_t> &head_;
  bool big_;
};

// ---- DPX ---------------------------------------------------------------------

constexpr uint32_t kUndefined32 = 0xFFFFFFFFu;
constexpr std::size_t kDpxHeader = 2048;  // file and image headers, orientation, film, TV

// Values a pixel of the element holds, from its descriptor; 1 when unknown,
// which keeps the size bound below a lower bound.
uint64_t Components(uint8_t descriptor) {
  switch (descriptor) {
    case 50:  // RGB
    case 101:
    case 102:
      return 3;
    case 51:  // RGBA
    case 52:  // ABGR
    case 103:
      return 4;
    case 100:
      return 2;
    default:
      if (descriptor >= 150 && descriptor <= 156) return descriptor - 148u;
      return 1;
  }
}

std::string DpxFault(const std::vector<uint8_t> &head, uint64_t file_size) {
  const Reader r(head, head[0] == 'S');
  if (!r.Has(0, kDpxHeader) || file_size < kDpxHeader) return "a DPX header cut short";
  const uint32_t image_offset = r.U32(4);
  if (image_offset < kDpxHeader || image_offset > file_size)
    return "a DPX header whose image data starts outside the file";
  for (std::size_t at : {std::size_t{24}, std::size_t{28}, std::size_t{32}}) {
    const uint32_t size = r.U32(at);
    if (size != kUndefined32 && size > file_size)
      return "a DPX header that claims " + std::to_string(size) + " bytes of " +
             (at == 32 ? "user data" : "header") + " in a file of " + std::to_string(file_size);
  }
  const uint16_t elements = r.U16(770);
  if (elements < 1 || elements > 8)
    return "a DPX header with " + std::to_string(elements) +
           " image elements (1 to 8 are possible)";
  const uint64_t width = r.U32(772), height = r.U32(776);
  if (width == 0 || height == 0 || width == kUndefined32 || height == kUndefined32)
    return "a DPX header with no image size";
  for (uint16_t e = 0; e < elements; ++e) {
    const std::size_t at = 780 + std::size_t{e} * 72;
    const uint8_t bits = r.U8(at + 23);
    if (bits != 1 && bits != 8 && bits != 10 && bits != 12 && bits != 16 && bits != 32 &&
        bits != 64)
      return "a DPX image element of " + std::to_string(bits) + " bits";
    if (r.U16(at + 26) != 0) continue;  // run-length encoded: no size to hold it to
    uint64_t start = r.U32(at + 28);
    if (start == 0 || start == kUndefined32) start = image_offset;
    // The fewest bytes the element's pixels take, however they are packed.
    const uint64_t need = (width * height * Components(r.U8(at + 20)) * bits + 7) / 8;
    if (start > file_size || need > file_size - start)
      return "a DPX header that claims " + std::to_string(width) + "x" + std::to_string(height) +
             " pixels (" + std::to_string(need) + " bytes) in a file of " +
             std::to_string(file_size) + " bytes";
  }
  return "";
}

// ---- OpenEXR -----------------------------------------------------------------

constexpr uint32_t kExrMultipart = 0x1000;

// The text up to a NUL from `*at`, at most `most` bytes; false when none.
bool Name(const std::vector<uint8_t> &head, std::size_t *at, std::size_t most, std::string *text) {
  const std::size_t end = std::min(head.size(), *at + most + 1);
  for (std::size_t i = *at; i < end; ++i) {
    if (head[i] == 0) {
      text->assign(reinterpret_cast<const char *>(head.data() + *at), i - *at);
      *at = i + 1;
      return true;
    }
  }
  return false;
}

// What is wrong with a channel list of `size` bytes at `at`, or "". Each
// entry is a name, a pixel type, a linear flag, three reserved bytes and two
// sampling rates; an empty name ends the list. The library asserts on a
// pixel type it does not know.
std::string ChannelListFault(const std::vector<uint8_t> &head, std::size_t at, std::size_t size) {
  const Reader r(head, false);
  const std::size_t end = at + size;
  int channels = 0;
  while (true) {
    if (at >= end) return "an OpenEXR channel list with no end";
    if (head[at] == 0) break;
    std::string name;
    if (!Name(head, &at, std::min<std::size_t>(255, end - at - 1), &name) || at > end)
      return "an OpenEXR channel list with a name too long";
    if (end - at < 16) return "an OpenEXR channel list whose channel '" + name + "' is cut short";
    const int32_t type = static_cast<int32_t>(r.U32(at));
    if (type < 0 || type > 2)
      return "an OpenEXR channel '" + name + "' of pixel type " + std::to_string(type) +
             " (0 uint, 1 half and 2 float are possible)";
    const int32_t x = static_cast<int32_t>(r.U32(at + 8)), y = static_cast<int32_t>(r.U32(at + 12));
    if (x < 1 || y < 1)
      return "an OpenEXR channel '" + name + "' sampled every " + std::to_string(x) + "x" +
             std::to_string(y) + " pixels";
    at += 16;
    ++channels;
  }
  if (channels == 0) return "an OpenEXR channel list with no channels";
  return "";
}

std::string ExrFault(const std::vector<uint8_t> &head, uint64_t file_size) {
  const Reader r(head, false);
  if (!r.Has(0, 8)) return "an OpenEXR header cut short";
  const bool multipart = (r.U32(4) & kExrMultipart) != 0;
  std::size_t at = 8;
  // Each header is a list of attributes ended by an empty name; a multi-part
  // file's list of headers is ended by an empty header.
  while (true) {
    while (true) {
      // Only what was read is walked: a header longer than that is not judged.
      if (!r.Has(at, 1)) return at >= file_size ? "an OpenEXR header cut short" : "";
      if (head[at] == 0) {
        ++at;
        break;
      }
      std::string name, type;
      if (!Name(head, &at, 255, &name) || !Name(head, &at, 255, &type)) {
        return r.Has(at, 256) || head.size() >= file_size ? "an OpenEXR header with a name too long"
                                                          : "";
      }
      if (!r.Has(at, 4)) return head.size() >= file_size ? "an OpenEXR header cut short" : "";
      const int32_t size = static_cast<int32_t>(r.U32(at));
      at += 4;
      if (size < 0 || static_cast<uint64_t>(size) > file_size - at)
        return "an OpenEXR header whose attribute '" + name + "' claims " + std::to_string(size) +
               " bytes in a file of " + std::to_string(file_size);
      // A channel list is judged when all of it was read.
      if (type == "chlist" && r.Has(at, static_cast<std::size_t>(size))) {
        const std::string fault = ChannelListFault(head, at, static_cast<std::size_t>(size));
        if (!fault.empty()) return fault;
      }
      at += static_cast<std::size_t>(size);
    }
    if (!multipart) return "";
    if (!r.Has(at, 1)) return "";
    if (head[at] == 0) return "";  // the empty header that ends the list
  }
}

}  // namespace

std::string HeaderFault(const std::vector<uint8_t> &head, uint64_t file_size) {
  if (head.size() < 4) return "";
  if (std::memcmp(head.data(), "SDPX", 4) == 0 || std::memcmp(head.data(), "XPDS", 4) == 0)
    return DpxFault(head, file_size);
  if (head[0] == 0x76 && head[1] == 0x2F && head[2] == 0x31 && head[3] == 0x01)
    return ExrFault(head, file_size);
  return "";
}

}  // namespace mtool
