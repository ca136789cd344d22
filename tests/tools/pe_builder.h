// A minimal 64-bit Windows module holding a PiPL resource, built byte by
// byte, for the PiPL reader's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pe_builder {

inline void Put16(std::vector<uint8_t> &b, std::size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(std::vector<uint8_t> &b, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void Append32(std::vector<uint8_t> &b, uint32_t v) {
  b.resize(b.size() + 4);
  Put32(b, b.size() - 4, v);
}
inline uint32_t Code(const char *c) {
  return uint32_t(uint8_t(c[0])) << 24 | uint32_t(uint8_t(c[1])) << 16 |
         uint32_t(uint8_t(c[2])) << 8 | uint8_t(c[3]);
}

// One property: vendor 8BIM, id 0, the value padded to four bytes.
inline void Property(std::vector<uint8_t> &b, const char *key, const std::vector<uint8_t> &value,
                     uint32_t length) {
  Append32(b, Code("8BIM"));
  Append32(b, Code(key));
  Append32(b, 0);
  Append32(b, length);
  for (uint8_t byte : value) b.push_back(byte);
  while ((b.size() - 10) % 4 != 0) b.push_back(0);
}
inline std::vector<uint8_t> Pascal(const std::string &s) {
  std::vector<uint8_t> v{static_cast<uint8_t>(s.size())};
  for (char c : s) v.push_back(static_cast<uint8_t>(c));
  while (v.size() % 4 != 0) v.push_back(0);
  return v;
}
inline std::vector<uint8_t> Word32(uint32_t x) {
  std::vector<uint8_t> v(4);
  Put32(v, 0, x);
  return v;
}

// The effect's twelve properties, as the module's resource lists them.
inline std::vector<uint8_t> MorvalenPipl() {
  std::vector<uint8_t> b(10);
  Put16(b, 0, 1);
  Put32(b, 2, 0);
  Put32(b, 6, 12);
  Property(b, "kind", Word32(Code("eFKT")), 4);
  Property(b, "name", Pascal("Morvalen"), 12);
  Property(b, "catg", Pascal("Zorvik Tools"), 16);
  std::vector<uint8_t> entry(16, 0);
  const std::string name = "EntryPointFunc";
  std::copy(name.begin(), name.end(), entry.begin());
  Property(b, "8664", entry, 16);
  Property(b, "ePVR", {2, 0, 0, 0}, 4);
  Property(b, "eSVR", {13, 0, 0, 0}, 4);
  Property(b, "eVER", Word32(0x00080600), 4);
  Property(b, "eINF", {0, 0}, 2);
  Property(b, "eGLO", Word32(0x06000000), 4);
  Property(b, "eGL2", Word32(0x00001400), 4);
  Property(b, "eMNA", Pascal("ADBE ZorvikToolsMorvalen"), 28);
  Property(b, "aeFL", Word32(0), 4);
  return b;
}

// A PE32+ file with one section, .rsrc, holding a version-like resource
// (type 16, to be skipped) and the PiPL (type "PIPL", id 16000, language 1033).
inline std::vector<uint8_t> ModuleWith(const std::vector<uint8_t> &pipl) {
  constexpr uint32_t kRva = 0x1000, kRaw = 0x200;
  // The resource section: root (2 entries), two name levels, two language
  // levels, two data entries, the type name, the data.
  std::vector<uint8_t> r(16 + 2 * 8 + 2 * (16 + 8) + 2 * (16 + 8) + 2 * 16 + 12);
  const auto dir = [&](std::size_t at, uint16_t named, uint16_t ids) {
    Put16(r, at + 12, named);
    Put16(r, at + 14, ids);
  };
  const std::size_t name_dirs = 32, lang_dirs = name_dirs + 48, data = lang_dirs + 48,
                    type_name = data + 32;
  dir(0, 1, 1);
  Put32(r, 16, 0x80000000u | type_name);  // "PIPL", named entries first
  Put32(r, 20, 0x80000000u | name_dirs);
  Put32(r, 24, 16);  // type 16
  Put32(r, 28, 0x80000000u | (name_dirs + 24));
  for (int k = 0; k < 2; ++k) {
    const std::size_t nd = name_dirs + 24 * k, ld = lang_dirs + 24 * k;
    dir(nd, 0, 1);
    Put32(r, nd + 16, k == 0 ? 16000 : 1);
    Put32(r, nd + 20, 0x80000000u | ld);
    dir(ld, 0, 1);
    Put32(r, ld + 16, 1033);
    Put32(r, ld + 20, static_cast<uint32_t>(data + 16 * k));
  }
  Put16(r, type_name, 4);
  for (int i = 0; i < 4; ++i) Put16(r, type_name + 2 + 2 * i, static_cast<uint8_t>("PIPL"[i]));
  const std::size_t pipl_at = r.size();
  for (uint8_t byte : pipl) r.push_back(byte);
  const std::size_t other_at = r.size();
  r.insert(r.end(), {1, 2, 3, 4});
  Put32(r, data, kRva + static_cast<uint32_t>(pipl_at));
  Put32(r, data + 4, static_cast<uint32_t>(pipl.size()));
  Put32(r, data + 16, kRva + static_cast<uint32_t>(other_at));
  Put32(r, data + 20, 4);

  std::vector<uint8_t> f(kRaw, 0);
  f[0] = 'M';
  f[1] = 'Z';
  Put32(f, 0x3C, 0x40);
  Put32(f, 0x40, 0x00004550);  // "PE\0\0"
  Put16(f, 0x44, 0x8664);      // x64
  Put16(f, 0x46, 1);           // one section
  Put16(f, 0x54, 240);         // optional header size
  const std::size_t opt = 0x58;
  Put16(f, opt, 0x20B);
  Put32(f, opt + 108, 16);
  Put32(f, opt + 112 + 2 * 8, kRva);
  Put32(f, opt + 112 + 2 * 8 + 4, static_cast<uint32_t>(r.size()));
  const std::size_t section = opt + 240;
  const char name[8] = {'.', 'r', 's', 'r', 'c', 0, 0, 0};
  std::copy(name, name + 8, f.begin() + static_cast<std::ptrdiff_t>(section));
  Put32(f, section + 8, static_cast<uint32_t>(r.size()));
  Put32(f, section + 12, kRva);
  Put32(f, section + 16, static_cast<uint32_t>(r.size()));
  Put32(f, section + 20, kRaw);
  for (uint8_t byte : r) f.push_back(byte);
  return f;
}

}  // namespace pe_builder
