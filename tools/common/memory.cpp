/*
 * Works out how much memory a run may still take, and settles beforehand what the allocator and
 * the image libraries' threads hold. RoomForTheRun uses one source: the given cap, else the
 * address-space limit, else the machine's available memory. Under a limit it subtracts what is
 * mapped at that moment, so BoundMallocArenas and then StartLibraryThreads belong before it.
 */
#include "memory.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>
#include <OpenImageIO/thread.h>
#include <fmt/format.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

namespace mtool {

std::string Bytes(std::size_t n) {
  if (n >= (std::size_t{1} << 30)) return fmt::format("{:.1f} GB", n / double(1 << 30));
  return fmt::format("{:.0f} MB", std::max(1.0, n / double(1 << 20)));
}

std::optional<std::size_t> ParseSize(const std::string &text) {
  char *end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // The negated test also refuses NaN. What follows the number must be one unit letter or nothing:
  // "1.5G" gives 1.5 × 1073741824 = 1610612736, while "8GB" is refused.
  if (text.empty() || end == text.c_str() || !(v > 0.0)) return std::nullopt;
  double scale = 1.0;
  const std::string unit(end);
  if (unit == "K" || unit == "k") {
    scale = 1024.0;
  } else if (unit == "M" || unit == "m") {
    scale = 1024.0 * 1024.0;
  } else if (unit == "G" || unit == "g") {
    scale = 1024.0 * 1024.0 * 1024.0;
  } else if (unit == "T" || unit == "t") {
    scale = 1024.0 * 1024.0 * 1024.0 * 1024.0;
  } else if (!unit.empty()) {
    return std::nullopt;
  }
  const double bytes = v * scale;
  // strtod accepts "inf" as well, which stops here; the bound also keeps the cast within what
  // size_t can hold.
  if (!(bytes < 1e18)) return std::nullopt;
  return static_cast<std::size_t>(bytes);
}

std::size_t AddressSpaceUsed() {
  std::size_t pages = 0;
  std::ifstream statm("/proc/self/statm");
  if (!(statm >> pages)) return 0;
  return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

namespace {

std::optional<std::size_t> MemAvailable() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::size_t kb = 0;
  std::string unit;
  // Reads three words a line and ends at the first line that does not fit, such as a count without
  // a unit; MemAvailable stands near the top, ahead of those.
  while (meminfo >> key >> kb >> unit) {
    if (key == "MemAvailable:") return kb * 1024;
  }
  const long pages = sysconf(_SC_AVPHYS_PAGES);
  if (pages > 0)
    return static_cast<std::size_t>(pages) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return std::nullopt;
}

}  // namespace

MemoryRoom RoomForTheRun(std::optional<std::size_t> cap) {
  MemoryRoom room;
  if (cap) {
    room.bytes = *cap;
    room.text = "--memory-limit allows " + Bytes(*cap);
    return room;
  }
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const std::size_t used = AddressSpaceUsed();
    // The limit counts all mapped address space, so what is in use comes off; the comparison keeps
    // the unsigned difference from wrapping when use has reached the limit.
    room.bytes = limit.rlim_cur > used ? limit.rlim_cur - used : 0;
    room.address_space = true;
    room.text = "the address-space limit leaves " + Bytes(room.bytes);
    return room;
  }
  // With no figure at all the room is the largest size_t, so that an unknown amount refuses no
  // run.
  room.bytes = MemAvailable().value_or(~std::size_t{0});
  room.text =
      "the machine has " + Bytes(room.bytes) + " available (--memory-limit SIZE sets another cap)";
  return room;
}

void BoundMallocArenas() { mallopt(M_ARENA_MAX, 2); }

namespace {

const char *g_starting_tool = "";

// A one-pixel OpenEXR written into memory.
bool TinyExrWritten() {
  std::vector<unsigned char> bytes;
  OIIO::Filesystem::IOVecOutput proxy(bytes);
  try {
    std::unique_ptr<OIIO::ImageOutput> out = OIIO::ImageOutput::create("warm-up.exr", &proxy);
    const OIIO::ImageSpec spec(1, 1, 3, OIIO::TypeDesc::HALF);
    const float pixel[3] = {0.0f, 0.0f, 0.0f};
    const bool written = out && out->open("warm-up.exr", spec) &&
                         out->write_image(OIIO::TypeDesc::FLOAT, pixel) && out->close();
    OIIO::geterror();  // a failure here is no failure of the run
    return written;
  } catch (const std::exception &) {
    return false;
  }
}

// Runs as a signal handler, so it keeps to write and _exit; _exit also skips the exit handlers and
// static destructors, which could wait on the stuck pool.
extern "C" void PoolDidNotStart(int) {
  const char *words[] = {g_starting_tool,
                         ": not enough memory: the image library's threads do not start\n"};
  for (const char *w : words) {
    if (write(STDERR_FILENO, w, std::strlen(w)) < 0) break;
  }
  _exit(8);
}

}  // namespace

void StartLibraryThreads(const char *tool) {
  g_starting_tool = tool;
  struct sigaction action {};
  struct sigaction old {};
  action.sa_handler = PoolDidNotStart;
  sigemptyset(&action.sa_mask);
  // The handler goes in before the alarm is set, and the alarm is cancelled before the old action
  // returns: SIGALRM's default action would end the tool without a word. One alarm of ten seconds
  // covers both pools.
  sigaction(SIGALRM, &action, &old);
  alarm(10);
  try {
    OIIO::default_thread_pool();
  } catch (const std::exception &) {  // started smaller, or later
  }
  // OpenEXR starts a pool of its own at its first file: start it now, while
  // the tool has not yet measured what it holds, and without it where its
  // threads do not fit, so that no EXR later fails for want of a thread.
  if (!TinyExrWritten()) {
    OIIO::attribute("exr_threads", -1);
    TinyExrWritten();
  }
  alarm(0);
  sigaction(SIGALRM, &old, nullptr);
}

// One arena of 64 MB, which matches the two that BoundMallocArenas allows; a higher limit there
// needs a larger reserve here.
std::size_t LibraryThreadsReserve() { return std::size_t{64} << 20; }

}  // namespace mtool
