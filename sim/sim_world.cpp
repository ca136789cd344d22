// Host pixel worlds with guard bands, and loading a module as a host does.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "layout.h"
#include "sim.h"
#include "sim_guard.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace sim {

// The result times eight is the number in the format name that FormatOf gives for the same depth:
// 4 bytes go with ARGB32, 16 bytes with ARGB128. A new depth needs a case in both switches.
int BytesPerPixel(Depth depth) {
  switch (depth) {
    case Depth::k8:
      return 4;
    case Depth::k16:
      return 8;
    case Depth::k32:
      return 16;
  }
  return 4;
}

PF_PixelFormat FormatOf(Depth depth) {
  switch (depth) {
    case Depth::k8:
      return PF_PixelFormat_ARGB32;
    case Depth::k16:
      return PF_PixelFormat_ARGB64;
    case Depth::k32:
      return PF_PixelFormat_ARGB128;
  }
  return PF_PixelFormat_INVALID;
}

// ---- World ------------------------------------------------------------------

World::World(Depth world_depth, int width, int height, int rowbytes, std::string world_name)
    : pf{}, depth(world_depth), format(FormatOf(world_depth)), name(std::move(world_name)) {
  const std::size_t bpp = static_cast<std::size_t>(BytesPerPixel(depth));
  // A zero or negative width gives empty rows instead of a huge unsigned product. A width of 100
  // at k8 gives 400 bytes.
  row_bytes_ = width > 0 ? static_cast<std::size_t>(width) * bpp : 0;
  // Zero asks for tightly packed rows. The limit is checked before the cast because pf.rowbytes is
  // an int: at k32 a width of 134217728 needs 2147483648 bytes, one more than fits, and throws.
  if (rowbytes == 0) {
    if (row_bytes_ > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("world too wide");
    rowbytes = static_cast<int>(row_bytes_);
  }
  // The stride is the distance between rows without its sign. Widening to long long first keeps
  // the negation defined even for the smallest int.
  stride_ = rowbytes < 0 ? static_cast<std::size_t>(-static_cast<long long>(rowbytes))
                         : static_cast<std::size_t>(rowbytes);
  rows_ = height > 0 ? static_cast<std::size_t>(height) : 0;
  // Every byte the module can honestly reach: rowbytes × height, and the
  // last row's pixels when rows overlap (rowbytes smaller than the width needs).
  area_ = 0;
  // With no rows, rows_ - 1 would wrap around, so the area stays 0. For overlapping rows, 3 rows
  // of 16 bytes at stride 8 give 24 at first, but the last row ends at 2 * 8 + 16 = 32, so 32 is
  // used.
  if (rows_ > 0) {
    area_ = rows_ * stride_;
    const std::size_t last_end = (rows_ - 1) * stride_ + row_bytes_;
    if (last_end > area_) area_ = last_end;
  }
  guard_ = kGuardBytes;
  // The layout is guard, pixel area, guard. Guard bytes depend on their index in storage_, so
  // GuardsIntact must use the same indices and the same regions as the loops here.
  storage_.assign(guard_ + area_ + guard_, 0);
  for (std::size_t i = 0; i < guard_; ++i) storage_[i] = GuardByte(i);
  for (std::size_t i = guard_ + area_; i < storage_.size(); ++i) storage_[i] = GuardByte(i);
  // Padding between rows is guarded too. With 8 bytes of pixels and a stride of 12, bytes 8 to 11
  // of each row hold the pattern; overlapping or tight rows have no padding to fill.
  if (stride_ > row_bytes_) {
    for (std::size_t r = 0; r < rows_; ++r) {
      const std::size_t begin = guard_ + r * stride_ + row_bytes_;
      const std::size_t end = guard_ + (r + 1) * stride_;
      for (std::size_t i = begin; i < end; ++i) storage_[i] = GuardByte(i);
    }
  }
  uint8_t *base = storage_.data() + guard_;
  // Rows upward: row 0 is the last one in memory.
  if (rowbytes < 0 && rows_ > 0) base += (rows_ - 1) * stride_;
  pf.data = reinterpret_cast<PF_PixelPtr>(base);
  pf.rowbytes = rowbytes;
  pf.width = width;
  pf.height = height;
  pf.extent_hint = PF_LRect{0, 0, width, height};
  // The rest as a host fills it; the output also gets WRITEABLE from SetOutput.
  pf.world_flags = depth == Depth::k16 ? PF_WorldFlag_DEEP : 0;
  pf.pix_aspect_ratio = PF_RationalScale{1, 1};
  pf.origin_x = 0;
  pf.origin_y = 0;
}

// Goes through the assignment so that the re-pointing of pf.data is written once.
World::World(const World &other) { *this = other; }

World &World::operator=(const World &other) {
  if (this == &other) return *this;
  // pf.data points into the other world's own storage, so its position is kept as an offset. For
  // rows that run upward this is not simply the guard size.
  const std::ptrdiff_t offset =
      other.pf.data == nullptr
          ? 0
          : reinterpret_cast<const uint8_t *>(other.pf.data) - other.storage_.data();
  pf = other.pf;
  depth = other.depth;
  format = other.format;
  name = other.name;
  storage_ = other.storage_;
  guard_ = other.guard_;
  stride_ = other.stride_;
  row_bytes_ = other.row_bytes_;
  rows_ = other.rows_;
  area_ = other.area_;
  // Until this line pf.data still points into the other world's buffer. It can be set only after
  // storage_ has been copied, since that may reallocate.
  if (other.pf.data != nullptr) pf.data = reinterpret_cast<PF_PixelPtr>(storage_.data() + offset);
  return *this;
}

// Recomputes the pattern over the same three regions the constructor filled: front, back and row
// padding. Pixel bytes are not looked at.
bool World::GuardsIntact() const {
  for (std::size_t i = 0; i < guard_; ++i) {
    if (storage_[i] != GuardByte(i)) return false;
  }
  for (std::size_t i = guard_ + area_; i < storage_.size(); ++i) {
    if (storage_[i] != GuardByte(i)) return false;
  }
  if (stride_ > row_bytes_) {
    for (std::size_t r = 0; r < rows_; ++r) {
      const std::size_t begin = guard_ + r * stride_ + row_bytes_;
      const std::size_t end = guard_ + (r + 1) * stride_;
      for (std::size_t i = begin; i < end; ++i) {
        if (storage_[i] != GuardByte(i)) return false;
      }
    }
  }
  return true;
}

// Compares visible pixels only, so worlds with different strides, padding or row direction can
// still be equal. The bytes must match exactly, which means 0.0 and -0.0 differ at k32.
bool World::SamePixels(const World &other) const {
  if (depth != other.depth || pf.width != other.pf.width || pf.height != other.pf.height) {
    return false;
  }
  for (std::size_t y = 0; y < rows_; ++y) {
    // The cast to a signed type matters: a size_t times a negative rowbytes would be computed as
    // unsigned.
    const uint8_t *a =
        reinterpret_cast<const uint8_t *>(pf.data) + static_cast<std::ptrdiff_t>(y) * pf.rowbytes;
    const uint8_t *b = reinterpret_cast<const uint8_t *>(other.pf.data) +
                       static_cast<std::ptrdiff_t>(y) * other.pf.rowbytes;
    if (row_bytes_ > 0 && std::memcmp(a, b, row_bytes_) != 0) return false;
  }
  return true;
}

// ---- Module -----------------------------------------------------------------

Module::Module(const std::string &path) : path_(path) {
#ifdef _WIN32
  HMODULE module = LoadLibraryA(path.c_str());
  if (module == nullptr) {
    throw std::runtime_error("cannot load " + path + " (error " +
                             std::to_string(static_cast<unsigned long>(GetLastError())) + ")");
  }
  // Through the one function type that converts to every other.
  auto proc = reinterpret_cast<void (*)()>(GetProcAddress(module, "EntryPointFunc"));
  // The destructor does not run for an object whose constructor throws, so the library has to be
  // released here before the exception leaves.
  if (proc == nullptr) {
    FreeLibrary(module);
    throw std::runtime_error(path + " exports no EntryPointFunc");
  }
  handle_ = module;
  entry_ = reinterpret_cast<PF_EntryPointFunc>(proc);
#else
  // RTLD_NOW resolves the module's undefined functions at load, so a missing one fails here and
  // not in the middle of a later call.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char *why = dlerror();
    throw std::runtime_error("cannot load " + path + ": " + (why ? why : "unknown error"));
  }
  void *symbol = dlsym(handle_, "EntryPointFunc");
  if (symbol == nullptr) {
    dlclose(handle_);
    handle_ = nullptr;
    throw std::runtime_error(path + " exports no EntryPointFunc");
  }
  entry_ = reinterpret_cast<PF_EntryPointFunc>(symbol);
#endif
}

Module::~Module() {
  if (handle_ == nullptr) return;
#ifdef _WIN32
  FreeLibrary(static_cast<HMODULE>(handle_));
#else
  dlclose(handle_);
#endif
}

namespace {

// An environment variable that is set but empty counts as unset. Otherwise its value is the whole
// path, used as it is; without it the stem \"Morvalen\" becomes Morvalen.aex or Morvalen.so in the
// commands folder.
std::string PathOf(const char *variable, const char *stem) {
  const char *env = std::getenv(variable);
  if (env != nullptr && env[0] != '\0') return env;
  // Beside the command the user ran, also for the program behind a launcher.
  const std::string folder = mlayout::CommandsFolder(mlayout::ExecutableFolder());
#ifdef _WIN32
  return folder + "\\" + stem + ".aex";
#else
  return folder + "/" + stem + ".so";
#endif
}

}  // namespace

std::string Module::DefaultPath() { return PathOf("MORVALEN_MODULE", "Morvalen"); }

std::string Module::PlatePath() { return PathOf("MORVALEN_PLATE_MODULE", "MorvalenPlate"); }

}  // namespace sim
