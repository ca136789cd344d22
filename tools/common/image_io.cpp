#include "image_io.h"

#include <OpenImageIO/filesystem.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <system_error>

#include "failure.h"
#include "header_check.h"
#include "report_json.h"
#include "writer_lock.h"

namespace fs = std::filesystem;

namespace mtool {

namespace {

// OpenImageIO's messages can run over several lines; ours are one line.
std::string FirstLine(std::string text) {
  const std::size_t end = text.find('\n');
  if (end != std::string::npos) text.resize(end);
  if (text.empty()) text = "unknown error";
  return text;
}

std::string Lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int FindChannel(const OIIO::ImageSpec &spec, const char *short_name, const char *long_name) {
  for (int i = 0; i < spec.nchannels; ++i) {
    const std::string name = Lower(spec.channel_name(i));
    if (name == short_name || name == long_name) return i;
  }
  return -1;
}

ChannelMap FindChannels(const OIIO::ImageSpec &spec) {
  ChannelMap map;
  const int r = FindChannel(spec, "r", "red");
  const int g = FindChannel(spec, "g", "green");
  const int b = FindChannel(spec, "b", "blue");
  if (r >= 0 && g >= 0 && b >= 0) {
    map.red = r;
    map.green = g;
    map.blue = b;
  }  // else unnamed channels: the first three are the colour
  map.alpha = spec.alpha_channel >= 0 ? spec.alpha_channel : FindChannel(spec, "a", "alpha");
  if (map.alpha >= spec.nchannels) map.alpha = -1;
  return map;
}

// The libraries turn a failed allocation into an error text: it is no
// fault of the file.
bool SaysOutOfMemory(const std::string &why) {
  return why.find("allocate memory") != std::string::npos ||
         why.find("bad_alloc") != std::string::npos ||
         why.find("out of memory") != std::string::npos;
}

// Bands of rows keep memory to a few megabytes whatever the frame size,
// and let Ctrl-C in between.
int BandRows(std::size_t row_bytes) {
  constexpr std::size_t kBandBytes = 8u << 20;
  return static_cast<int>(
      std::max<std::size_t>(1, kBandBytes / std::max<std::size_t>(1, row_bytes)));
}

OIIO::TypeDesc OiioType(FileType type) {
  switch (type) {
    case FileType::kU8:
      return OIIO::TypeDesc::UINT8;
    case FileType::kU16:
      return OIIO::TypeDesc::UINT16;
    case FileType::kFloat:
      break;
  }
  return OIIO::TypeDesc::FLOAT;
}

// Reads the file in bands of whole rows of all its channels in `type`,
// handing each row to `row`.
void ReadRows(InputImage &image, FileType type, const StopFlag &stop,
              const std::function<void(int y, const void *row)> &row) {
  const OIIO::ImageSpec &spec = image.spec;
  const std::size_t row_bytes = static_cast<std::size_t>(spec.width) *
                                static_cast<std::size_t>(spec.nchannels) *
                                static_cast<std::size_t>(ChannelBytes(type));
  // Tiled files are read whole: reading tiles by bands needs tile-aligned bands.
  const int band = spec.tile_width > 0 ? spec.height : BandRows(row_bytes);
  std::vector<uint8_t> buffer(row_bytes * static_cast<std::size_t>(std::min(band, spec.height)));
  for (int y0 = 0; y0 < spec.height; y0 += band) {
    stop.ThrowIfRaised();
    const int y1 = std::min(spec.height, y0 + band);
    const bool ok = spec.tile_width > 0 ? image.input->read_image(image.part, 0, 0, spec.nchannels,
                                                                  OiioType(type), buffer.data())
                                        : image.input->read_scanlines(
                                              image.part, 0, spec.y + y0, spec.y + y1, spec.z, 0,
                                              spec.nchannels, OiioType(type), buffer.data());
    // Some readers fill what a file lacks and say so only through the error text.
    if (!ok || image.input->has_error()) {
      const std::string why = FirstLine(image.input->geterror());
      if (SaysOutOfMemory(why)) {
        throw Failure(kExitMemory,
                      "not enough memory to read " + image.role + " '" + image.path + "': " + why);
      }
      // The tool's own words first; the format library's, which name its
      // internals, only as a detail.
      throw Failure(
          kExitInput,
          "cannot read " + image.role + " '" + image.path + "': " +
              (why.empty() ? "the file ends early"
                           : "rows " + std::to_string(y0) + " to " + std::to_string(y1 - 1) +
                                 " do not read whole; the file is damaged or ends "
                                 "early (the format library says: " +
                                 why + ")"));
    }
    for (int y = y0; y < y1; ++y)
      row(y, buffer.data() + static_cast<std::size_t>(y - y0) * row_bytes);
  }
}

}  // namespace

namespace {

// A DPX header states the file's size, and its reader fills what a file cut
// short lacks with grey rows without a word: the size is checked here.
std::string CutShortDpx(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  unsigned char h[20] = {};
  if (!file.read(reinterpret_cast<char *>(h), sizeof h)) return "the file ends inside its header";
  const bool big = h[0] == 'S' && h[1] == 'D' && h[2] == 'P' && h[3] == 'X';
  const uint32_t declared =
      big ? (uint32_t{h[16]} << 24 | uint32_t{h[17]} << 16 | uint32_t{h[18]} << 8 | h[19])
          : (uint32_t{h[19]} << 24 | uint32_t{h[18]} << 16 | uint32_t{h[17]} << 8 | h[16]);
  std::error_code ec;
  const std::uintmax_t actual = fs::file_size(path, ec);
  if (ec || declared == 0 || declared == 0xFFFFFFFFu || actual >= declared) return "";
  return "the file ends early: " + std::to_string(actual) + " of the " + std::to_string(declared) +
         " bytes its header declares";
}

bool HasNamedColour(const OIIO::ImageSpec &spec) {
  return !spec.deep && FindChannel(spec, "r", "red") >= 0 && FindChannel(spec, "g", "green") >= 0 &&
         FindChannel(spec, "b", "blue") >= 0;
}

// The subimage `part` names (an index or a part name), or the first that
// holds colour; -1 when there is none.
int FindPart(OIIO::ImageInput &input, const std::string &part, std::string *names) {
  int index = -1;
  const bool by_index = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c));
  });
  // An index too large for a number names no part.
  long long wanted = -1;
  if (by_index &&
      std::from_chars(part.data(), part.data() + part.size(), wanted).ec != std::errc()) {
    wanted = -1;
  }
  for (int i = 0; input.seek_subimage(i, 0); ++i) {
    const OIIO::ImageSpec &spec = input.spec();
    const std::string name = spec.get_string_attribute("name", std::to_string(i));
    *names += (i ? ", " : "") + name;
    if (index >= 0) continue;
    if (part.empty() ? HasNamedColour(spec) : by_index ? wanted == i : name == part) {
      index = i;
    }
  }
  OIIO::geterror();
  return index;
}

}  // namespace

namespace {

// A header whose sizes the file cannot hold is refused before the library
// sees it (see header_check.h).
void CheckHeader(const std::string &path, const std::string &role, const std::vector<uint8_t> &head,
                 uint64_t file_size) {
  const std::string fault = HeaderFault(head, file_size);
  if (!fault.empty()) throw Failure(kExitInput, role + " '" + path + "' is damaged: " + fault);
}

// Up to `most` bytes from `fd`; true when the file ended within them.
bool ReadUpTo(int fd, std::size_t most, std::vector<uint8_t> *bytes) {
  bytes->clear();
  std::size_t got = 0;
  while (got <= most) {  // one byte past `most` tells that there is more
    if (got == bytes->size())
      bytes->resize(std::min(most + 1, std::max<std::size_t>(65536, 2 * got)));
    const ssize_t n = read(fd, bytes->data() + got, bytes->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      bytes->resize(got);
      return n == 0;
    }
    got += static_cast<std::size_t>(n);
  }
  bytes->resize(most);
  return false;
}

void CheckFileHeader(const std::string &path, const std::string &role) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;  // the library says why
  struct stat st;
  std::vector<uint8_t> head;
  const bool ok = fstat(fd, &st) == 0;
  if (ok) ReadUpTo(fd, kHeaderBytes, &head);
  close(fd);
  if (ok) CheckHeader(path, role, head, static_cast<uint64_t>(st.st_size));
}

// A pipe (or socket) read whole into memory, within kMostStreamBytes.
std::unique_ptr<std::vector<uint8_t>> ReadStream(const std::string &path, const std::string &role) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw Failure(kExitInput, role + " '" + path + "' cannot be opened: " + std::strerror(errno));
  }
  auto bytes = std::make_unique<std::vector<uint8_t>>();
  const bool whole = ReadUpTo(fd, kMostStreamBytes, bytes.get());
  const int error = errno;
  close(fd);
  if (!whole && bytes->size() < kMostStreamBytes) {
    throw Failure(kExitInput, "cannot read " + role + " '" + path + "': " + std::strerror(error));
  }
  if (!whole) {
    throw Failure(kExitInput, role + " '" + path + "' is a stream of more than " +
                                  std::to_string(kMostStreamBytes >> 20) +
                                  " MB; save it to a file");
  }
  CheckHeader(path, role, *bytes, bytes->size());
  return bytes;
}

// The reader for a stream's bytes, by what they start with, else by the
// name's extension: the library's own probe would try every format on the
// name, and some read it again by name.
std::unique_ptr<OIIO::ImageInput> OpenStream(InputImage &image, const OIIO::ImageSpec &config) {
  const std::vector<uint8_t> &b = *image.stream;
  const auto starts = [&](const char *magic, std::size_t n) {
    return b.size() >= n && std::memcmp(b.data(), magic, n) == 0;
  };
  std::string format;
  if (starts("\x89PNG", 4)) format = "png";
  if (starts("II*", 4) || starts("MM\0*", 4)) format = "tiff";
  if (starts("\x76\x2f\x31\x01", 4)) format = "openexr";
  if (starts("SDPX", 4) || starts("XPDS", 4)) format = "dpx";
  if (starts("\xFF\xD8\xFF", 3)) format = "jpeg";
  if (format.empty()) format = fs::path(image.path).extension().string();
  std::unique_ptr<OIIO::ImageInput> in;
  if (!format.empty()) {
    in = OIIO::ImageInput::create(format, false, &config, image.stream_reader.get());
  }
  OIIO::ImageSpec spec;
  if (!in || !in->supports("ioproxy")) {
    OIIO::geterror();
    throw Failure(kExitInput, image.role + " '" + image.path +
                                  "' is a stream of no format this tool reads from a stream "
                                  "(PNG, TIFF, OpenEXR, DPX, JPEG)");
  }
  if (!in->set_ioproxy(image.stream_reader.get()) || !in->open(image.path, spec, config)) {
    throw Failure(kExitInput,
                  image.role + " '" + image.path +
                      "' is not an image this tool can read: " + FirstLine(in->geterror()));
  }
  return in;
}

}  // namespace

InputImage OpenImage(const std::string &path, const std::string &role, const std::string &part) {
  InputImage image;
  image.path = path;
  image.role = role;
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (!fs::exists(status)) throw Failure(kExitInput, role + " '" + path + "' does not exist");
  if (fs::is_directory(status)) throw Failure(kExitInput, role + " '" + path + "' is a folder");
  if (access(path.c_str(), R_OK) != 0) {
    throw Failure(kExitInput, role + " '" + path + "' is not readable (permission denied)");
  }
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);  // the values as stored
  if (fs::is_regular_file(status)) {
    CheckFileHeader(path, role);
    image.input = OIIO::ImageInput::open(path, &config);
  } else if (fs::is_character_file(status) || fs::is_block_file(status)) {
    // A device never ends (/dev/zero) or is a disk: no image file.
    throw Failure(kExitInput, role + " '" + path + "' is a device, not an image file");
  } else {
    image.stream = ReadStream(path, role);
    image.stream_reader =
        std::make_unique<OIIO::Filesystem::IOMemReader>(image.stream->data(), image.stream->size());
    image.input = OpenStream(image, config);
  }
  if (!image.input) {
    const std::string why = FirstLine(OIIO::geterror());
    if (SaysOutOfMemory(why))
      throw Failure(kExitMemory, "not enough memory to open " + role + " '" + path + "': " + why);
    throw Failure(kExitInput, role + " '" + path + "' is not an image this tool can read: " + why);
  }
  image.format_name = image.input->format_name();
  if (image.format_name == "dpx") {
    if (const std::string why = CutShortDpx(path); !why.empty())
      throw Failure(kExitInput, "cannot read " + role + " '" + path + "': " + why);
  }
  if (image.input->seek_subimage(1, 0) || !part.empty()) {
    std::string names;
    image.part = FindPart(*image.input, part, &names);
    for (image.parts = 0; image.input->seek_subimage(image.parts, 0); ++image.parts) {
    }
    OIIO::geterror();
    if (image.part < 0 && !part.empty()) {
      throw Failure(kExitConvert,
                    role + " '" + path + "' has no part '" + part + "' (parts: " + names + ")");
    }
    if (image.part < 0) image.part = 0;
  }
  image.input->seek_subimage(image.part, 0);
  image.input->geterror();  // what the look for other parts left; reads report their own
  image.spec = image.input->spec();
  if (image.spec.deep) {
    throw Failure(kExitConvert, role + " '" + path + "' is a deep image; it needs flat pixels");
  }
  if (image.spec.nchannels < 3) {
    const std::string which =
        image.parts > 1
            ? "part '" +
                  std::string(image.spec.get_string_attribute("name", std::to_string(image.part))) +
                  "' of "
            : "";
    throw Failure(kExitConvert, which + role + " '" + path + "' has " +
                                    std::to_string(image.spec.nchannels) +
                                    (image.spec.nchannels == 1 ? " channel" : " channels") +
                                    "; it needs red, green and blue");
  }
  if (image.spec.width <= 0 || image.spec.height <= 0 || image.spec.depth > 1) {
    throw Failure(kExitConvert, role + " '" + path + "' is not a flat 2D image");
  }
  image.channels = FindChannels(image.spec);
  return image;
}

sim::Depth DepthOfFile(const OIIO::ImageSpec &spec) {
  if (spec.channelformats.empty()) {
    if (spec.format == OIIO::TypeDesc::UINT8) return sim::Depth::k8;
    if (spec.format == OIIO::TypeDesc::UINT16) return sim::Depth::k16;
  }
  return sim::Depth::k32;
}

std::size_t ReadPixels(InputImage &image, const PixelView &view, const StopFlag &stop) {
  // Only a file of exactly the depth's type is read unconverted; all else
  // goes through float.
  const bool natural = view.depth != sim::Depth::k32 && DepthOfFile(image.spec) == view.depth;
  const FileType type = natural ? NaturalType(view.depth) : FileType::kFloat;
  // Counted in the file's own values: at 8 and 16 bits they would be hidden
  // by the conversion (NaN to 0, Inf to full scale).
  const bool count = type == FileType::kFloat && image.spec.format.is_floating_point();
  const ChannelMap &map = image.channels;
  const int channels = image.spec.nchannels;
  std::size_t non_finite = 0;
  ReadRows(image, type, stop, [&](int y, const void *row) {
    if (count) {
      const float *in = static_cast<const float *>(row);
      for (int x = 0; x < view.width; ++x, in += channels) {
        non_finite += !std::isfinite(in[map.red]) || !std::isfinite(in[map.green]) ||
                      !std::isfinite(in[map.blue]) ||
                      (map.alpha >= 0 && !std::isfinite(in[map.alpha]));
      }
    }
    FileRowToHost(row, type, channels, map, view.width, view.depth, view.Row<uint8_t>(y));
  });
  return non_finite;
}

void AccumulateRgba(InputImage &image, std::vector<double> &sum, const StopFlag &stop) {
  const ChannelMap &map = image.channels;
  const int channels = image.spec.nchannels;
  const int width = image.spec.width;
  ReadRows(image, FileType::kFloat, stop, [&](int y, const void *row) {
    const float *in = static_cast<const float *>(row);
    double *out = sum.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 4;
    for (int x = 0; x < width; ++x, in += channels, out += 4) {
      out[0] += in[map.red];
      out[1] += in[map.green];
      out[2] += in[map.blue];
      out[3] += map.alpha >= 0 ? in[map.alpha] : 1.0f;
    }
  });
}

void ReadRgba(InputImage &image, float *rgba, const StopFlag &stop) {
  const ChannelMap &map = image.channels;
  const int channels = image.spec.nchannels;
  const int width = image.spec.width;
  ReadRows(image, FileType::kFloat, stop, [&](int y, const void *row) {
    const float *in = static_cast<const float *>(row);
    float *out = rgba + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 4;
    // + 0: a -0 reads as +0, as it does added to a sum (AccumulateRgba).
    for (int x = 0; x < width; ++x, in += channels, out += 4) {
      out[0] = in[map.red] + 0.0f;
      out[1] = in[map.green] + 0.0f;
      out[2] = in[map.blue] + 0.0f;
      out[3] = map.alpha >= 0 ? in[map.alpha] + 0.0f : 1.0f;
    }
  });
}

void CheckWritable(const std::string &path, const std::string &role) {
  const fs::path target(path);
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    throw Failure(kExitOutput, "cannot write " + role + " '" + path + "': folder '" +
                                   folder.string() + "' does not exist");
  }
  if (fs::is_directory(target, ec)) {
    throw Failure(kExitOutput, "cannot write " + role + " '" + path + "': it is a folder");
  }
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    throw Failure(kExitOutput, "cannot write " + role + " '" + path + "': folder '" +
                                   folder.string() + "' is not writable");
  }
  if (!OIIO::ImageOutput::create(path)) {
    OIIO::geterror();  // clear it
    throw Failure(kExitOutput, "cannot write " + role + " '" + path +
                                   "': no image format for extension '" +
                                   target.extension().string() + "'");
  }
}

namespace {

// The image library's writers go through this, to a file the tool made
// itself, so that every error is seen: the PNG writer does not check its
// writes and libjpeg ends the process on one. After an error it accepts
// and drops everything, so the encoder runs to its end and the error is
// reported once, with the file removed.
class CheckedFile final : public OIIO::Filesystem::IOProxy {
 public:
  CheckedFile(const std::string &path, int fd) : IOProxy(path, Write), fd_(fd) {}
  const char *proxytype() const override { return "checked file"; }
  std::size_t write(const void *buf, std::size_t size) override {
    const std::size_t n = pwrite(buf, size, m_pos);
    m_pos += static_cast<int64_t>(n);
    return n;
  }
  std::size_t pwrite(const void *buf, std::size_t size, int64_t offset) override {
    if (errno_ == 0) {
      const char *p = static_cast<const char *>(buf);
      std::size_t left = size;
      off_t at = static_cast<off_t>(offset);
      while (left > 0) {
        const ssize_t w = ::pwrite(fd_, p, left, at);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          errno_ = w < 0 ? errno : ENOSPC;
          break;
        }
        p += w;
        at += w;
        left -= static_cast<std::size_t>(w);
      }
    }
    end_ = std::max(end_, offset + static_cast<int64_t>(size));
    return size;
  }
  std::size_t read(void *buf, std::size_t size) override {
    const std::size_t n = pread(buf, size, m_pos);
    m_pos += static_cast<int64_t>(n);
    return n;
  }
  std::size_t pread(void *buf, std::size_t size, int64_t offset) override {
    const ssize_t r = ::pread(fd_, buf, size, static_cast<off_t>(offset));
    return r < 0 ? 0 : static_cast<std::size_t>(r);
  }
  std::size_t size() const override { return static_cast<std::size_t>(end_); }
  int error_number() const { return errno_; }

 private:
  int fd_;
  int errno_ = 0;
  int64_t end_ = 0;
};

// The temporary files of runs that were killed (".NAME.partial-PID-N-HOST"
// with no process PID left), found once a folder, each removed when this
// run writes NAME again; another run's live ones stay untouched.
constexpr std::chrono::minutes kLeftoverAge{10};

// Whether the temporary file `file` (found in a folder with `path`) was
// left by a run that is gone: on this host, its process is not there; on
// storage shared by several machines a process of another host (or of a
// name that does not say) may still be writing it, unless it has not been
// touched for kLeftoverAge.
bool LeftBehind(const std::string &file, std::size_t mark, const fs::path &path) {
  const char *digits = file.c_str() + mark + 9;
  char *after = nullptr;
  const long pid = std::strtol(digits, &after, 10);
  if (after == digits || *after != '-' || pid <= 0 || pid == getpid()) return false;
  const char *serial = after + 1;
  char *end = nullptr;
  std::strtoul(serial, &end, 10);
  if (end == serial) return false;
  const bool alive_here = kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
  if (*end == '-') {
    if (std::string(end + 1) == HostName()) return !alive_here;
  } else if (*end != '\0' || alive_here) {
    return false;  // not one of ours; or alive, or not ours to judge
  }
  std::error_code ec;
  const fs::file_time_type touched = fs::last_write_time(path, ec);
  return !ec && fs::file_time_type::clock::now() - touched >= kLeftoverAge;
}

void RemoveLeftoversOf(const fs::path &target) {
  static std::mutex mutex;
  static std::map<std::string, std::multimap<std::string, std::string>> leftovers;
  const std::lock_guard<std::mutex> lock(mutex);
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  auto [found, fresh] = leftovers.try_emplace(folder.string());
  if (fresh) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string file = it->path().filename().string();
      const std::size_t mark = file.rfind(".partial-");
      if (file.size() < 2 || file[0] != '.' || mark == std::string::npos || mark < 2) continue;
      if (LeftBehind(file, mark, it->path()))
        found->second.emplace(file.substr(1, mark - 1), it->path().string());
    }
  }
  const auto [first, last] = found->second.equal_range(target.filename().string());
  for (auto it = first; it != last; ++it) unlink(it->second.c_str());
  found->second.erase(first, last);
}

// A temporary file of the tool's own beside `target`: hidden, named for
// this process, made anew (never one left by an earlier run), recorded for
// removal on every exit road.
struct TempFile {
  static constexpr std::size_t kNameBytes = 255;  // NAME_MAX of the usual file systems
  std::string path;
  int fd = -1;
  int slot = -1;

  TempFile(const fs::path &target, const std::function<void(const std::string &)> &fail) {
    static std::atomic<unsigned> serial{0};
    RemoveLeftoversOf(target);
    for (int attempt = 0; attempt < 100; ++attempt) {
      // The host in the name lets a later run on this host know at once that it is gone.
      std::string name = "." + target.filename().string() + ".partial-" + std::to_string(getpid()) +
                         "-" + std::to_string(serial++);
      if (name.size() + 1 + HostName().size() <= kNameBytes) name += "-" + HostName();
      path = (target.parent_path() / name).string();
      slot = TempFiles::Add(path);
      if (slot == -2) throw Failure(kExitInterrupted, "interrupted");
      if (slot < 0) fail("the path is too long");
      fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) return;
      const int e = errno;
      TempFiles::Release(slot);
      slot = -1;
      if (e != EEXIST) fail(std::strerror(e));
    }
    fail("no free temporary name");
  }
  ~TempFile() { Discard(); }

  // Flushes to the disk and closes; the errors only show here on some file systems.
  int Close() {
    int e = 0;
    if (fsync(fd) != 0 && errno != EINVAL && errno != EROFS) e = errno;
    if (close(fd) != 0 && e == 0) e = errno;
    fd = -1;
    return e;
  }
  // Into place: the file is complete.
  void Keep() {
    TempFiles::Release(slot);
    slot = -1;
  }
  void Discard() {
    if (fd >= 0) close(fd);
    fd = -1;
    if (slot >= 0) {
      unlink(path.c_str());
      TempFiles::Release(slot);
      slot = -1;
    }
  }
};

std::string ErrnoText(int e) {
  if (e == ENOSPC) return "no space left on device";
  if (e == EFBIG) return "the file-size limit (ulimit -f) was reached";
  return std::strerror(e);
}

// Why a write the library reports as failed failed, where the disk shows
// it: a full file system, or the file grown to the process's file-size
// limit. libtiff keeps the error number to itself and words it its own way.
int DiskError(int fd) {
  constexpr std::uint64_t kSlack = 64 * 1024;  // less than this left: full for any writer
  struct statvfs disk;
  if (fstatvfs(fd, &disk) == 0) {
    const std::uint64_t blocks = geteuid() == 0 ? disk.f_bfree : disk.f_bavail;
    if (blocks * disk.f_frsize < kSlack) return ENOSPC;
  }
  struct stat st;
  struct rlimit limit;
  if (fstat(fd, &st) == 0 && getrlimit(RLIMIT_FSIZE, &limit) == 0 &&
      limit.rlim_cur != RLIM_INFINITY &&
      static_cast<std::uint64_t>(st.st_size) + kSlack > limit.rlim_cur) {
    return EFBIG;
  }
  return 0;
}

}  // namespace

namespace {

std::mutex g_written_mutex;
std::vector<std::string> g_written;  // every file renamed into place, in order

// One subimage of a file being written: rows made by `rows` in
// `buffer_type`, or, with `copy` set, copied whole from a source file.
struct PartOut {
  OIIO::ImageSpec spec;
  OIIO::TypeDesc buffer_type;
  RowSource rows;
  std::function<bool(OIIO::ImageOutput &)> copy;
};

void WriteParts(const std::string &path, const std::string &role, std::vector<PartOut> parts,
                const StopFlag &stop) {
  const fs::path target(path);
  const auto fail = [&](const std::string &why) {
    throw Failure(kExitOutput, "cannot write " + role + " '" + path + "': " + FirstLine(why));
  };
  stop.ThrowIfRaised();
  const WriterLock claim(path, role);
  TempFile temp(target, fail);
  std::unique_ptr<CheckedFile> proxy;  // outlives the writer that uses it
  std::unique_ptr<OIIO::ImageOutput> out;
  const auto discard_and_fail = [&](const std::string &why) {
    out.reset();
    temp.Discard();
    fail(why);
  };

  // The format comes from the real name's extension; the bytes go to the temporary file.
  out = OIIO::ImageOutput::create(path);
  if (!out) discard_and_fail(OIIO::geterror());
  // libtiff checks its own writes, and seeks back over what it wrote in ways
  // the proxy does not follow.
  if (out->supports("ioproxy") && std::string(out->format_name()) != "tiff") {
    proxy = std::make_unique<CheckedFile>(temp.path, temp.fd);
    out->set_ioproxy(proxy.get());
  }
  const auto check = [&](bool ok) {
    if (proxy && proxy->error_number() != 0) discard_and_fail(ErrnoText(proxy->error_number()));
    if (ok) return;
    const std::string said = out->geterror();
    if (const int e = DiskError(temp.fd)) discard_and_fail(ErrnoText(e));
    discard_and_fail(said);
  };
  std::vector<OIIO::ImageSpec> specs;
  for (const PartOut &p : parts) specs.push_back(p.spec);
  if (parts.size() == 1) {
    check(out->open(temp.path, specs[0]));
  } else {
    check(out->open(temp.path, static_cast<int>(specs.size()), specs.data()));
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const PartOut &part = parts[i];
    const OIIO::ImageSpec &spec = part.spec;
    if (i > 0) check(out->open(temp.path, spec, OIIO::ImageOutput::AppendSubimage));
    if (part.copy) {
      check(part.copy(*out));
      continue;
    }
    const std::size_t row_bytes = static_cast<std::size_t>(spec.width) *
                                  static_cast<std::size_t>(spec.nchannels) *
                                  part.buffer_type.size();
    const int band = BandRows(row_bytes);
    std::vector<uint8_t> buffer(row_bytes * static_cast<std::size_t>(std::min(band, spec.height)));
    // A file is finished once begun (a second signal ends the run at once):
    // cutting a writer off mid-file has libraries print their complaints.
    for (int y0 = 0; y0 < spec.height; y0 += band) {
      const int y1 = std::min(spec.height, y0 + band);
      for (int y = y0; y < y1; ++y)
        part.rows(y, buffer.data() + static_cast<std::size_t>(y - y0) * row_bytes);
      check(
          out->write_scanlines(spec.y + y0, spec.y + y1, spec.z, part.buffer_type, buffer.data()));
    }
  }
  check(out->close());
  const std::string format = out->format_name();
  out.reset();
  if (const int e = temp.Close()) discard_and_fail(ErrnoText(e));

  // Read back whole: a file that does not is not written.
  if (const std::string why =
          WholeImageProblem(temp.path, format, specs[0].width, specs[0].height, 0);
      !why.empty()) {
    discard_and_fail("the file written does not read back: " + why);
  }
  // Written whole: kept, even when a stop was asked for meanwhile.
  std::error_code ec;
  fs::rename(temp.path, target, ec);
  if (ec) discard_and_fail(ec.message());
  temp.Keep();
  std::lock_guard<std::mutex> lock(g_written_mutex);
  g_written.push_back(path);
  try {
    AddCrashWritten(CrashNameEntry(path));
  } catch (const std::bad_alloc &) {  // the file is written all the same
  }
}

std::string FormatOf(const std::string &path) {
  std::unique_ptr<OIIO::ImageOutput> out = OIIO::ImageOutput::create(path);
  if (!out) {
    OIIO::geterror();
    return "";
  }
  return out->format_name();
}

// Which --compression names each format takes (OpenImageIO's own names).
const std::map<std::string, std::set<std::string>> &Compressions() {
  static const std::map<std::string, std::set<std::string>> table = {
      {"openexr", {"none", "rle", "zips", "zip", "piz", "pxr24", "b44", "b44a", "dwaa", "dwab"}},
      {"tiff", {"none", "lzw", "zip", "packbits"}},
  };
  return table;
}

}  // namespace

std::vector<std::string> FilesWritten() {
  std::lock_guard<std::mutex> lock(g_written_mutex);
  return g_written;
}

void WriteRows(const std::string &path, const std::string &role, OIIO::ImageSpec spec,
               OIIO::TypeDesc buffer_type, const RowSource &rows, const StopFlag &stop) {
  WriteParts(path, role, {PartOut{std::move(spec), buffer_type, rows, nullptr}}, stop);
}

void CheckWriteSettings(const std::string &path, const std::string &role,
                        const WriteSettings &settings) {
  const std::string format = FormatOf(path);
  if (!settings.compression.empty()) {
    const auto it = Compressions().find(format);
    if (it == Compressions().end() || !it->second.count(settings.compression)) {
      std::string known;
      if (it != Compressions().end()) {
        for (const std::string &c : it->second) known += (known.empty() ? "" : ", ") + c;
      }
      throw Failure(
          kExitUsage,
          "--compression " + settings.compression + ": " + role + " '" + path + "' is " +
              (format.empty() ? "of no known format" : format) +
              (known.empty() ? ", which has no choice of compression" : ", which takes " + known));
    }
  }
  if (settings.quality > 0 && format != "jpeg") {
    throw Failure(kExitUsage, "--quality is for JPEG; " + role + " '" + path + "' is " +
                                  (format.empty() ? "of no known format" : format));
  }
}

WriteSettings SettingsFor(OutputRole role, const WriteSettings &given) {
  if (role == OutputRole::kResult) return given;
  WriteSettings settings;
  settings.extra_channels = role == OutputRole::kContactSheet;
  return settings;
}

void ApplyWriteSettings(OIIO::ImageSpec &spec, const WriteSettings &settings) {
  if (!settings.compression.empty()) spec.attribute("compression", settings.compression);
  if (settings.quality > 0)
    spec.attribute("compression", "jpeg:" + std::to_string(settings.quality));
}

std::string WholeImageProblem(const std::string &path, const std::string &format, int width,
                              int height, int channels) {
  std::unique_ptr<OIIO::ImageInput> in =
      format.empty() ? OIIO::ImageInput::create(path) : OIIO::ImageInput::create(format);
  OIIO::ImageSpec spec;
  if (!in || !in->open(path, spec)) {
    const std::string why = in ? in->geterror() : OIIO::geterror();
    return "it does not open as an image" + (why.empty() ? "" : ": " + FirstLine(why));
  }
  if (width > 0 && (spec.width != width || spec.height != height)) {
    return "it is " + std::to_string(spec.width) + "x" + std::to_string(spec.height) + ", not " +
           std::to_string(width) + "x" + std::to_string(height);
  }
  if (channels > 0 && spec.nchannels != channels) {
    return "it has " + std::to_string(spec.nchannels) + " channels, not " +
           std::to_string(channels);
  }
  if (in->format_name() == std::string("dpx")) {
    if (const std::string why = CutShortDpx(path); !why.empty()) return why;
  }
  const std::size_t row_bytes = spec.scanline_bytes(true);
  const int band = spec.tile_width > 0 ? spec.height : BandRows(row_bytes);
  std::vector<uint8_t> buffer(row_bytes * static_cast<std::size_t>(std::min(band, spec.height)));
  for (int y0 = 0; y0 < spec.height; y0 += band) {
    const int y1 = std::min(spec.height, y0 + band);
    const bool ok =
        spec.tile_width > 0
            ? in->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::UNKNOWN, buffer.data())
            : in->read_scanlines(0, 0, spec.y + y0, spec.y + y1, spec.z, 0, spec.nchannels,
                                 OIIO::TypeDesc::UNKNOWN, buffer.data());
    if (!ok || in->has_error()) {
      const std::string why = in->geterror();
      return "its pixels do not all read" + (why.empty() ? "" : ": " + FirstLine(why));
    }
  }
  return "";
}

std::string CompressionChoices() {
  const std::pair<const char *, const char *> formats[] = {{"openexr", "OpenEXR"},
                                                           {"tiff", "TIFF"}};
  std::string text;
  for (const auto &[format, name] : formats) {
    std::string names;
    for (const std::string &c : Compressions().at(format)) names += (names.empty() ? "" : ", ") + c;
    text += (text.empty() ? "" : "; ") + names + " for " + name;
  }
  return text;
}

bool OutputKeepsChannels(const std::string &path) { return FormatOf(path) == "openexr"; }

OIIO::TypeDesc WrittenType(const std::string &path, const OIIO::ImageSpec &spec) {
  std::unique_ptr<OIIO::ImageOutput> out = OIIO::ImageOutput::create(path);
  if (!out || !out->supports("ioproxy")) return spec.format;
  // A one-pixel file in memory: the writer says what it makes of the type.
  OIIO::ImageSpec probe = spec;
  probe.width = probe.height = probe.full_width = probe.full_height = 1;
  probe.x = probe.y = probe.full_x = probe.full_y = 0;
  probe.extra_attribs.clear();
  std::vector<unsigned char> bytes;
  OIIO::Filesystem::IOVecOutput memory(bytes);
  out->set_ioproxy(&memory);
  if (!out->open("probe", probe)) {
    OIIO::geterror();
    return spec.format;
  }
  const OIIO::TypeDesc written = out->spec().format;
  std::vector<float> pixel(static_cast<std::size_t>(probe.nchannels), 0.0f);
  out->write_image(OIIO::TypeDesc::FLOAT, pixel.data());
  out->close();
  return written;
}

OIIO::TypeDesc TypeOfDepth(sim::Depth depth) { return OiioType(NaturalType(depth)); }

OIIO::ImageSpec OutputSpec(const InputImage &source, const std::string &path, OIIO::TypeDesc type,
                           const WriteSettings &settings) {
  std::unique_ptr<OIIO::ImageOutput> out = OIIO::ImageOutput::create(path);
  const std::string format = out ? out->format_name() : source.format_name;
  const bool alpha = source.has_alpha() && (!out || out->supports("alpha"));
  const bool extras = settings.extra_channels && source.extra_channels() > 0 && format == "openexr";

  OIIO::ImageSpec spec = source.spec;  // size, windows, resolution, colour space …
  if (extras) {
    // Every channel kept in its place and type; colour and alpha in `type`.
    const ChannelMap &m = source.channels;
    std::vector<OIIO::TypeDesc> formats;
    for (int c = 0; c < spec.nchannels; ++c) {
      const bool colour = c == m.red || c == m.green || c == m.blue || c == m.alpha;
      formats.push_back(colour ? type : source.spec.channelformat(c));
    }
    spec.set_format(type);
    if (std::any_of(formats.begin(), formats.end(),
                    [&](const OIIO::TypeDesc &t) { return t != type; })) {
      spec.channelformats = formats;
    }
  } else {
    spec.nchannels = alpha ? 4 : 3;
    spec.channelnames = {"R", "G", "B"};
    if (alpha) spec.channelnames.push_back("A");
    spec.channelformats.clear();
    spec.alpha_channel = alpha ? 3 : -1;
    spec.z_channel = -1;
    spec.set_format(type);
  }
  spec.deep = false;
  spec.tile_width = spec.tile_height = 0;
  spec.tile_depth = 1;
  if (type != source.spec.format || format != source.format_name)
    spec.erase_attribute("oiio:BitsPerSample");
  if (format != source.format_name) {
    for (const char *name : {"compression", "planarconfig", "oiio:subimages"})
      spec.erase_attribute(name);
  }
  // The source file's own padding, not the image's: the DPX writer sizes its
  // buffers by it, and a damaged source's makes that size negative.
  for (const char *name : {"dpx:EndOfLinePadding", "dpx:EndOfImagePadding"})
    spec.erase_attribute(name);
  // An empty text says nothing, and the JPEG and TIFF writers' metadata blocks
  // assert on one (an IPTC text, or one they copy into IPTC such as Software).
  std::vector<std::string> empty;
  for (const OIIO::ParamValue &p : spec.extra_attribs)
    if (p.type() == OIIO::TypeDesc::STRING && p.get_string().empty())
      empty.push_back(p.name().string());
  for (const std::string &name : empty) spec.erase_attribute(name);
  ApplyWriteSettings(spec, settings);
  // Alpha goes out as it came in, not divided out again.
  if (alpha) spec.attribute("oiio:UnassociatedAlpha", 1);
  return spec;
}

void WriteHostImage(const std::string &path, const OIIO::ImageSpec &spec, InputImage &source,
                    const PixelView &view, const StopFlag &stop) {
  const ChannelMap &map = source.channels;
  std::vector<PartOut> parts;
  const bool keep_parts = source.parts > 1 && OutputKeepsChannels(path);
  if (spec.nchannels <= 4) {
    const bool alpha = spec.nchannels == 4;
    parts.push_back({spec, TypeOfDepth(view.depth),
                     [&view, alpha](int y, void *row) {
                       HostRowToFile(view.Row<uint8_t>(y), view.depth, view.width, alpha, row);
                     },
                     nullptr});
  } else {
    // The source's own rows, all channels in float, with the result put in
    // place of its colour and alpha.
    const int channels = spec.nchannels;
    const std::size_t row_values = static_cast<std::size_t>(spec.width) * channels;
    auto band = std::make_shared<std::vector<float>>();
    auto band_start = std::make_shared<int>(0);
    auto band_end = std::make_shared<int>(0);
    const int rows_per_band =
        source.spec.tile_width > 0 ? spec.height : BandRows(row_values * sizeof(float));
    auto rgba = std::make_shared<std::vector<float>>(static_cast<std::size_t>(view.width) * 4);
    parts.push_back(
        {spec, OIIO::TypeDesc::FLOAT,
         [&, channels, row_values, band, band_start, band_end, rows_per_band, rgba](int y,
                                                                                    void *row) {
           if (y < *band_start || y >= *band_end) {
             *band_start = y;
             *band_end = std::min(spec.height, y + rows_per_band);
             band->resize(row_values * static_cast<std::size_t>(*band_end - *band_start));
             const bool ok = source.spec.tile_width > 0
                                 ? source.input->read_image(source.part, 0, 0, channels,
                                                            OIIO::TypeDesc::FLOAT, band->data())
                                 : source.input->read_scanlines(
                                       source.part, 0, spec.y + *band_start, spec.y + *band_end,
                                       spec.z, 0, channels, OIIO::TypeDesc::FLOAT, band->data());
             if (!ok) {
               throw Failure(kExitInput, "cannot read source '" + source.path +
                                             "' again: " + FirstLine(source.input->geterror()));
             }
           }
           float *out = static_cast<float *>(row);
           std::copy_n(band->data() + static_cast<std::size_t>(y - *band_start) * row_values,
                       row_values, out);
           HostRowToFloatRgba(view.Row<uint8_t>(y), view.depth, view.width, rgba->data());
           for (int x = 0; x < view.width; ++x) {
             float *px = out + static_cast<std::size_t>(x) * channels;
             const float *c = rgba->data() + 4 * x;
             px[map.red] = c[0];
             px[map.green] = c[1];
             px[map.blue] = c[2];
             if (map.alpha >= 0) px[map.alpha] = c[3];
           }
         },
         nullptr});
  }
  if (keep_parts) {
    std::vector<PartOut> all;
    for (int i = 0; i < source.parts; ++i) {
      if (i == source.part) {
        all.push_back(std::move(parts.front()));
        continue;
      }
      OIIO::ImageSpec other;
      {
        source.input->seek_subimage(i, 0);
        other = source.input->spec();
      }
      if (other.deep) continue;  // deep parts have no scanlines to copy
      all.push_back(
          {other, OIIO::TypeDesc::UNKNOWN, nullptr, [&source, i, other](OIIO::ImageOutput &out) {
             std::vector<uint8_t> pixels(other.image_bytes(true));
             if (!source.input->read_image(i, 0, 0, other.nchannels, OIIO::TypeDesc::UNKNOWN,
                                           pixels.data())) {
               throw Failure(kExitInput, "cannot read part " + std::to_string(i) + " of source '" +
                                             source.path +
                                             "': " + FirstLine(source.input->geterror()));
             }
             return out.write_image(OIIO::TypeDesc::UNKNOWN, pixels.data());
           }});
    }
    source.input->seek_subimage(source.part, 0);
    parts = std::move(all);
  }
  WriteParts(path, "output", std::move(parts), stop);
}

}  // namespace mtool
