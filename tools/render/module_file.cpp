/*
 * Tells a Linux shared library from a Windows module by the first bytes and checks that the file
 * is as long as its own headers say. CheckModuleFile rules out what is not a readable plain file,
 * then passes path and size to CheckElf or CheckPe, which compare each header table and the data
 * it points to with that size. Refusals are thrown by Refuse, so a returned kind means the checks
 * passed. This matters before loading: touching a mapped page beyond the end of a file kills the
 * process with a bus error.
 */
#include "module_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <vector>

#include "failure.h"

namespace mrender {

namespace {

// The attribute lets CheckModuleFile end in a call to it without a return value.
[[noreturn]] void Refuse(const std::string &path, const std::string &why) {
  throw mtool::Failure(mtool::kExitModule, "cannot load module '" + path + "': " + why);
}

// Reads a little-endian number by starting at its last byte: 10 27 in hex becomes 0x2710, or
// 10000. It does no bounds check, so callers first make sure that the bytes are there.
uint64_t Get(const std::vector<uint8_t> &b, std::size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

// The first `n` bytes of the file (fewer when it is shorter).
std::vector<uint8_t> Head(const std::string &path, std::size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> b(n);
  in.read(reinterpret_cast<char *>(b.data()), static_cast<std::streamsize>(n));
  // Cut to what was really read; a file that cannot be opened gives an empty vector.
  b.resize(static_cast<std::size_t>(in.gcount()));
  return b;
}

std::string CutShort(uint64_t reach, uint64_t size) {
  return "the file is cut short: its contents reach byte " + std::to_string(reach) +
         ", the file has " + std::to_string(size);
}

// Program headers and section headers, and every loaded segment, within the file.
void CheckElf(const std::string &path, uint64_t size) {
  std::vector<uint8_t> h = Head(path, 64);
  if (h.size() < 64) Refuse(path, CutShort(64, size));
  if (h[4] != 2 || h[5] != 1) Refuse(path, "it is not a 64-bit little-endian module");
  if (Get(h, 18, 2) != 62) Refuse(path, "it is built for another processor than x86-64");
  if (Get(h, 16, 2) != 3) Refuse(path, "it is not a shared library");
  const uint64_t phoff = Get(h, 32, 8), shoff = Get(h, 40, 8);
  const uint64_t phentsize = Get(h, 54, 2), phnum = Get(h, 56, 2);
  const uint64_t shentsize = Get(h, 58, 2), shnum = Get(h, 60, 2);
  // Offset first, then a subtraction: phoff + length could wrap around for a huge phoff, and size
  // - phoff would wrap if phoff were larger. Entries need 56 bytes because the loop below reads
  // fields inside them.
  if (phentsize < 56 || phoff > size || phnum * phentsize > size - phoff)
    Refuse(path, CutShort(phoff + phnum * phentsize, size));
  // An offset of 0 means there is no section table, which is accepted.
  if (shoff != 0 && (shoff > size || shnum * shentsize > size - shoff))
    Refuse(path, CutShort(shoff + shnum * shentsize, size));
  const std::vector<uint8_t> all = Head(path, static_cast<std::size_t>(phoff + phnum * phentsize));
  for (uint64_t i = 0; i < phnum; ++i) {
    const std::size_t at = static_cast<std::size_t>(phoff + i * phentsize);
    if (Get(all, at, 4) != 1) continue;  // PT_LOAD
    // The size in the file, not in memory, since a zero-filled tail takes up no bytes on disk.
    // Offset 4096 with 8192 bytes in a file of 10000 is refused: it reaches byte 12288.
    const uint64_t offset = Get(all, at + 8, 8), filesz = Get(all, at + 32, 8);
    if (offset > size || filesz > size - offset) Refuse(path, CutShort(offset + filesz, size));
  }
}

// The section table and every section's raw data within the file.
void CheckPe(const std::string &path, uint64_t size) {
  std::vector<uint8_t> h = Head(path, 64);
  if (h.size() < 64) Refuse(path, CutShort(64, size));
  const uint64_t pe = Get(h, 0x3C, 4);
  // 24 bytes are the 4-byte signature and the 20-byte file header after it, both read below.
  if (pe > size || size - pe < 24) Refuse(path, CutShort(pe + 24, size));
  const std::vector<uint8_t> head = Head(path, static_cast<std::size_t>(pe + 24));
  if (Get(head, static_cast<std::size_t>(pe), 4) != 0x00004550)
    Refuse(path, "it is not a Windows module");
  const uint64_t sections = Get(head, static_cast<std::size_t>(pe + 6), 2);
  // The section table follows the optional header, whose size is stored at pe + 20. With pe 128
  // and a size of 240 it starts at 392, and six entries of 40 bytes end at 632.
  const uint64_t table = pe + 24 + Get(head, static_cast<std::size_t>(pe + 20), 2);
  if (table > size || sections * 40 > size - table)
    Refuse(path, CutShort(table + sections * 40, size));
  const std::vector<uint8_t> all = Head(path, static_cast<std::size_t>(table + sections * 40));
  for (uint64_t i = 0; i < sections; ++i) {
    const std::size_t at = static_cast<std::size_t>(table + i * 40);
    const uint64_t raw_size = Get(all, at + 16, 4), raw_at = Get(all, at + 20, 4);
    // Both fields are 32 bits wide, so their sum cannot overflow in 64.
    if (raw_at > size || raw_size > size - raw_at) Refuse(path, CutShort(raw_at + raw_size, size));
  }
}

}  // namespace

ModuleKind CheckModuleFile(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    Refuse(path, errno == ENOENT ? std::string("it does not exist") : std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode)) Refuse(path, "it is a folder");
  if (!S_ISREG(st.st_mode)) Refuse(path, "it is not a plain file");
  if (access(path.c_str(), R_OK) != 0) Refuse(path, "it is not readable (permission denied)");
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const std::vector<uint8_t> magic = Head(path, 4);
  // The length is tested before the bytes, so an empty or tiny file falls through to the last
  // refusal.
  if (magic.size() >= 4 && magic[0] == 0x7F && magic[1] == 'E' && magic[2] == 'L' &&
      magic[3] == 'F') {
    CheckElf(path, size);
    return ModuleKind::kLinux;
  }
  if (magic.size() >= 2 && magic[0] == 'M' && magic[1] == 'Z') {
    CheckPe(path, size);
    return ModuleKind::kWindows;
  }
  Refuse(path, "it is not a module (neither a Linux shared library nor a Windows module)");
}

}  // namespace mrender
