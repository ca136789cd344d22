// Well-formed UTF-8, byte by byte: names are bytes, JSON holds text. The
// standard library only, for the launchers too.
#pragma once

#include <cstddef>
#include <string>

namespace mtool {

// The length of the well-formed UTF-8 sequence at `s[i]`, or 0.
std::size_t Utf8Length(const std::string &s, std::size_t i);

}  // namespace mtool
