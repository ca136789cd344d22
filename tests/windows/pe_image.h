// What the Windows module tests read in a loaded module: its PE headers and
// its PiPL property list, walked the way a host walks them.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

namespace pe {

constexpr uint32_t FourCC(const char (&code)[5]) {
  return uint32_t(uint8_t(code[0])) << 24 | uint32_t(uint8_t(code[1])) << 16 |
         uint32_t(uint8_t(code[2])) << 8 | uint32_t(uint8_t(code[3]));
}

inline uint32_t ReadU32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

struct PiplProperty {
  uint32_t vendor, key, id;
  std::vector<uint8_t> value;  // length bytes, without the padding
};

// Walks a property list the way a host does; fails the test on a list that
// runs past its end.
inline std::vector<PiplProperty> ParsePipl(const std::vector<uint8_t> &bytes) {
  std::vector<PiplProperty> properties;
  if (bytes.size() < 10) {
    ADD_FAILURE() << "PiPL shorter than its header";
    return properties;
  }
  const uint32_t count = ReadU32(&bytes[6]);
  std::size_t at = 10;
  for (uint32_t i = 0; i < count; ++i) {
    if (bytes.size() - at < 16) {
      ADD_FAILURE() << "property " << i << " runs past the end";
      return properties;
    }
    PiplProperty p;
    p.vendor = ReadU32(&bytes[at]);
    p.key = ReadU32(&bytes[at + 4]);
    p.id = ReadU32(&bytes[at + 8]);
    const uint32_t length = ReadU32(&bytes[at + 12]);
    const std::size_t padded = (std::size_t(length) + 3) / 4 * 4;
    at += 16;
    if (bytes.size() - at < padded) {
      ADD_FAILURE() << "value of property " << i << " runs past the end";
      return properties;
    }
    p.value.assign(bytes.begin() + at, bytes.begin() + at + length);
    at += padded;
    properties.push_back(p);
  }
  EXPECT_EQ(at, bytes.size()) << "bytes after the last property";
  return properties;
}

inline std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// DLLs that every 64-bit Windows has; anything else (the compiler's
// libstdc++-6.dll, libgcc_s_seh-1.dll, libwinpthread-1.dll) would have to be
// shipped beside the module, and the host would fail to load it without.
inline bool IsSystemDll(const std::string &name) {
  static const char *const kSystemDlls[] = {
      "kernel32.dll", "msvcrt.dll",  "user32.dll", "advapi32.dll", "ntdll.dll",
      "gdi32.dll",    "shell32.dll", "ole32.dll",  "ucrtbase.dll", "bcrypt.dll",
  };
  const std::string lower = Lower(name);
  if (lower.rfind("api-ms-win-", 0) == 0) return true;
  return std::find(std::begin(kSystemDlls), std::end(kSystemDlls), lower) != std::end(kSystemDlls);
}

// The headers of an image mapped by the loader, where each RVA is an offset
// from the module handle.
class Image {
 public:
  explicit Image(HMODULE module) : base_(reinterpret_cast<const uint8_t *>(module)) {}
  const uint8_t *base() const { return base_; }
  const IMAGE_NT_HEADERS64 *nt() const {
    return At<IMAGE_NT_HEADERS64>(At<IMAGE_DOS_HEADER>(0)->e_lfanew);
  }
  const IMAGE_DATA_DIRECTORY &Directory(int index) const {
    return nt()->OptionalHeader.DataDirectory[index];
  }
  template <typename T>
  const T *At(DWORD rva) const {
    return reinterpret_cast<const T *>(base_ + rva);
  }

 private:
  const uint8_t *base_;
};

// The PIPL resource 16000 in English of a loaded module; empty, with a
// test failure, when it is missing.
inline std::vector<uint8_t> PiplOf(HMODULE module) {
  HRSRC info = FindResourceExA(module, "PIPL", MAKEINTRESOURCEA(16000),
                               MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  if (!info) {
    ADD_FAILURE() << "no PIPL resource 16000 in language 1033, error " << GetLastError();
    return {};
  }
  HGLOBAL loaded = LoadResource(module, info);
  const DWORD size = SizeofResource(module, info);
  const auto *data = static_cast<const uint8_t *>(LockResource(loaded));
  if (!data) {
    ADD_FAILURE() << "PIPL resource cannot be loaded";
    return {};
  }
  return std::vector<uint8_t>(data, data + size);
}

}  // namespace pe
