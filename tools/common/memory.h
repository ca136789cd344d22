// What a run may take of the machine's memory, and the words for it. A
// header can claim any size; the tools compare what a run will need with
// this before the first large allocation, rather than let the kernel end
// them halfway.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace mtool {

// "416 MB", "2.4 GB".
std::string Bytes(std::size_t n);

// "8G", "512M", "1.5G", a number of bytes, or nullopt for anything else.
std::optional<std::size_t> ParseSize(const std::string &text);

// The process's address space in use now.
std::size_t AddressSpaceUsed();

// What the run may still take: the address-space limit (ulimit -v) less
// what is in use when there is one, else the memory the machine has
// available; `cap` (--memory-limit) instead when given.
struct MemoryRoom {
  std::size_t bytes = 0;
  bool address_space = false;  // the room is of address space (a limit), not of memory
  std::string text;            // "the address-space limit leaves 1.9 GB", …
};
MemoryRoom RoomForTheRun(std::optional<std::size_t> cap);

// Threads share two malloc arenas rather than reserve one each (64 MB of
// address space apiece, which a memory limit counts). Frames are mapped
// on their own, so this costs no speed. Call before any thread starts.
void BoundMallocArenas();

// Starts the image library's thread pool now, while the address space is
// the tool's alone: started late under a limit, a pool whose threads do
// not all start hangs inside the library. Counted then in what the tool
// holds before a run's need is added. A pool that does not start within
// seconds ends the tool with exit 8 and the word `tool`: never a hang.
void StartLibraryThreads(const char *tool);

// What the libraries may still reserve once files are read: the second
// malloc arena.
std::size_t LibraryThreadsReserve();

}  // namespace mtool
