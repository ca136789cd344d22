// Checks of a file's own header before the image library reads it: the
// library takes the sizes a DPX or OpenEXR header declares on trust, and a
// few bytes that lie make it assert, size a buffer negatively or take
// gigabytes. A lie that can be seen against the file's size is refused here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mtool {

// What is wrong with the header in `head` (the file's first bytes, all of
// them for a small file) of a file of `file_size` bytes, or "" when nothing
// is seen. Files that are neither DPX nor OpenEXR pass.
std::string HeaderFault(const std::vector<uint8_t> &head, uint64_t file_size);

// The bytes HeaderFault wants of a file: enough for any sound header.
constexpr std::size_t kHeaderBytes = 1 << 20;

}  // namespace mtool
