#include "plate_files.h"

#include <OpenImageIO/half.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "failure.h"
#include "pixels.h"
#include "vocabulary.h"

namespace mtool {

mplate::Image ReadFrame(InputImage &file, const StopFlag &stop) {
  mplate::Image image(file.width(), file.height());
  ReadRgba(file, image.rgba.data(), stop);
  return image;
}

namespace {

// The frames of a plate decoded on up to `jobs` threads, at most `jobs`
// ahead of the one being added, and handed over in their order; a frame's
// failure comes out when its turn comes, so the run fails on the first
// bad frame whatever the threads did.
class FrameDecoder {
 public:
  FrameDecoder(const std::vector<std::string> &paths, const std::string &part, int jobs,
               const StopFlag &stop)
      : paths_(paths), part_(part), stop_(stop), slots_(paths.size()), ahead_(jobs) {
    if (jobs <= 1) return;
    const StopSignalsHeld held;  // the threads start with them held
    const int threads = std::min<int>(jobs, static_cast<int>(paths.size()));
    for (int t = 0; t < threads; ++t) {
      try {
        threads_.emplace_back([this] { Work(); });
      } catch (const std::system_error &) {
        break;  // fewer threads, or none: the frames are then read here
      }
    }
  }
  ~FrameDecoder() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
    for (std::thread &t : threads_) t.join();
  }
  FrameDecoder(const FrameDecoder &) = delete;
  FrameDecoder &operator=(const FrameDecoder &) = delete;

  // Frame `taken_`, the next in order.
  mplate::Image Next() {
    if (threads_.empty()) return Decode(taken_++);
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return slots_[taken_].done; });
    Slot slot = std::move(slots_[taken_]);
    slots_[taken_] = Slot{};
    ++taken_;
    lock.unlock();
    changed_.notify_all();
    if (slot.error) std::rethrow_exception(slot.error);
    return std::move(slot.image);
  }

 private:
  struct Slot {
    mplate::Image image;
    std::exception_ptr error;
    bool done = false;
  };

  mplate::Image Decode(std::size_t i) {
    InputImage file = OpenImage(paths_[i], "source", part_);
    return ReadFrame(file, stop_);
  }

  void Work() {
    for (;;) {
      std::size_t i = 0;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(
            lock, [&] { return quit_ || claimed_ >= paths_.size() || claimed_ < taken_ + ahead_; });
        if (quit_ || claimed_ >= paths_.size()) return;
        i = claimed_++;
      }
      Slot slot;
      try {
        slot.image = Decode(i);
      } catch (...) {
        slot.error = std::current_exception();
      }
      slot.done = true;
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        slots_[i] = std::move(slot);
      }
      changed_.notify_all();
    }
  }

  const std::vector<std::string> &paths_;
  const std::string &part_;
  const StopFlag &stop_;
  std::vector<Slot> slots_;
  const std::size_t ahead_;
  std::size_t claimed_ = 0, taken_ = 0;
  bool quit_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::thread> threads_;
};

}  // namespace

void RoundToFileType(mplate::Image &image, OIIO::TypeDesc type) {
  // Integers come back as OpenImageIO reads them: times the reciprocal of full scale.
  for (float &v : image.rgba) {
    if (type == OIIO::TypeDesc::UINT8) {
      v = static_cast<float>(Quantize8(v)) * (1.0f / 255.0f);
    } else if (type == OIIO::TypeDesc::UINT16) {
      v = static_cast<float>(Quantize16(v)) * (1.0f / 65535.0f);
    } else if (type == OIIO::TypeDesc::HALF) {
      v = static_cast<float>(half(v));
    }
  }
}

OIIO::TypeDesc PlateFileType(const InputImage &source) {
  // Files with a type per channel are written in the widest of them.
  if (source.spec.channelformats.empty()) return source.spec.format;
  OIIO::TypeDesc widest = source.spec.channelformats.front();
  for (const OIIO::TypeDesc &t : source.spec.channelformats) {
    if (t.size() > widest.size()) widest = t;
  }
  return widest;
}

void WritePlate(const std::string &path, const InputImage &source, const mplate::Image &plate,
                const WriteSettings &settings, const StopFlag &stop) {
  const OIIO::TypeDesc type = PlateFileType(source);
  const OIIO::ImageSpec spec = OutputSpec(source, path, type, settings);
  const int channels = spec.nchannels;
  const int width = plate.width;
  // 8 and 16 bits go out as the integers RoundToFileType would give, so
  // that no writer's own rounding comes between the plate and its file.
  const OIIO::TypeDesc buffer = type == OIIO::TypeDesc::UINT8 || type == OIIO::TypeDesc::UINT16
                                    ? type
                                    : OIIO::TypeDesc(OIIO::TypeDesc::FLOAT);
  WriteRows(
      path, "plate", spec, buffer,
      [&](int y, void *row) {
        const float *in = plate.At(0, y);
        for (int x = 0; x < width; ++x) {
          for (int c = 0; c < channels; ++c) {
            const float v = c < 3 ? in[x * 4 + c] : 1.0f;
            const std::size_t i = static_cast<std::size_t>(x) * channels + c;
            if (buffer == OIIO::TypeDesc::UINT8) {
              static_cast<uint8_t *>(row)[i] = Quantize8(v);
            } else if (buffer == OIIO::TypeDesc::UINT16) {
              static_cast<uint16_t *>(row)[i] = Quantize16(v);
            } else {
              static_cast<float *>(row)[i] = v;
            }
          }
        }
      },
      stop);
}

std::vector<int> SpreadFrames(const FrameRange &range, int most) {
  const int n = range.count(), take = std::max(1, std::min(n, most));
  std::vector<int> frames;
  for (int i = 0; i < take; ++i) {
    const long long offset =
        take == 1 ? 0 : (static_cast<long long>(i) * (n - 1) + (take - 1) / 2) / (take - 1);
    frames.push_back(range.first + static_cast<int>(offset));
  }
  return frames;
}

std::size_t PlateMemory(int w, int h, std::size_t frames, int jobs) {
  const std::size_t pixels = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  // No more readers than frames: the others never start.
  const std::size_t readers = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(1, jobs)),
                                                      1, std::max<std::size_t>(frames, 1));
  // Reading: each frame's screen as three half keys, and a float frame in
  // each reader's hands. Finishing, once the keys are gone: the medians
  // (7 B a pixel) and the whole float plate handed to the writer.
  const std::size_t reading = 3 * sizeof(uint16_t) * frames + readers * 4 * sizeof(float);
  const std::size_t finishing = 7 + 4 * sizeof(float);
  return pixels * std::max(reading, finishing);
}

std::vector<int> SpreadFrameList(std::vector<int> frames, int most) {
  std::sort(frames.begin(), frames.end());
  std::vector<int> spread;
  const int n = static_cast<int>(frames.size());
  for (int i : SpreadFrames(FrameRange{0, n - 1}, most))
    spread.push_back(frames[static_cast<std::size_t>(i)]);
  return spread;
}

FilePlate MakePlateFromFiles(const std::vector<std::string> &paths, int screen,
                             const mplate::PlateOptions &options, const StopFlag &stop,
                             const std::string &part, const std::string &flags,
                             const PlateMaking &making) {
  // Every header before any pixels, so a bad frame fails at once; only the
  // first stays open.
  FilePlate made{{}, OpenImage(paths.at(0), "source", part)};
  const InputImage &first = made.first;
  for (std::size_t i = 1; i < paths.size(); ++i) {
    const InputImage h = OpenImage(paths[i], "source", part);
    mplate::OrFail(mplate::CheckSameSize(h.path, h.width(), h.height(), first.path, first.width(),
                                         first.height()));
  }
  mplate::PlateBuilder builder(screen, options);
  StatusLine quiet(false);
  StatusLine &progress = making.progress != nullptr ? *making.progress : quiet;
  struct Off {
    StatusLine &line;
    ~Off() { line.Clear(); }  // also on a failure, before its message
  } const off{progress};
  // Finishing counts as one frame more: for a few frames it takes longer than reading them.
  const double steps = static_cast<double>(paths.size() + 1);
  const std::string of = " of " + std::to_string(paths.size());
  progress.Show(0.0, "plate: reading frame 1" + of, true);
  {
    FrameDecoder frames(paths, part, std::min<int>(making.jobs, static_cast<int>(paths.size())),
                        stop);
    for (std::size_t i = 0; i < paths.size(); ++i) {
      stop.ThrowIfRaised();
      mplate::OrFail(builder.Add(frames.Next(), paths[i]));
      if (making.added) making.added(paths[i]);
      progress.Show(static_cast<double>(i + 1) / steps,
                    "plate: frame " + std::to_string(i + 1) + of + " read and added", true);
    }
  }
  progress.Show(static_cast<double>(paths.size()) / steps, "plate: finishing", true);
  cleanplate::Result<mplate::Plate> finished = builder.Finish();
  if (finished.status.error == cleanplate::Error::kNoClearScreen) {
    // In the words of this tool's command line, the numbers as given.
    throw Failure(kExitConvert, fmt::format("no pixel of '{}' passes as bare {} screen with {}grow "
                                            "{} and {}threshold {:g}; no plate to make",
                                            paths.front(), ScreenName(screen), flags, options.grow,
                                            flags, options.threshold));
  }
  made.plate = mplate::OrFail(std::move(finished));
  RoundToFileType(made.plate.image, PlateFileType(first));
  made.plate.report.sample =
      mplate::OrFail(mplate::RobustSampleColour(made.plate.image, screen));  // as written
  return made;
}

void RefuseIfStrict(const std::vector<std::string> &doubts, bool strict) {
  if (!strict || doubts.empty()) return;
  std::string text = doubts.front();
  for (std::size_t i = 1; i < doubts.size(); ++i) text += "; " + doubts[i];
  throw Failure(kExitStrict, text + " (--strict)");
}

std::vector<std::string> PlateDoubts(const mplate::PlateReport &report, int screen, bool strict) {
  std::vector<std::string> doubts = mplate::PlateWarnings(report, screen);
  RefuseIfStrict(doubts, strict);
  return doubts;
}

void PlateToHost(const mplate::Image &plate, const PixelView &view) {
  for (int y = 0; y < plate.height; ++y)
    FloatRgbaToHost(plate.At(0, y), plate.width, view.depth, view.Row<uint8_t>(y));
}

mplate::Rgb NearestLockable(const mplate::Rgb &colour, sim::Depth depth) {
  if (depth == sim::Depth::k32) return colour;
  return {NearestLockable(colour.r, depth), NearestLockable(colour.g, depth),
          NearestLockable(colour.b, depth)};
}

void WriteMask(const std::string &path, const std::vector<uint8_t> &measured, int width, int height,
               const WriteSettings &settings, const StopFlag &stop) {
  OIIO::ImageSpec spec(width, height, 1, OIIO::TypeDesc::UINT8);
  spec.channelnames = {"Y"};
  ApplyWriteSettings(spec, settings);
  WriteRows(
      path, "mask", spec, OIIO::TypeDesc::UINT8,
      [&](int y, void *row) {
        for (int x = 0; x < width; ++x) {
          static_cast<uint8_t *>(row)[x] =
              measured[static_cast<std::size_t>(y) * width + x] ? 255 : 0;
        }
      },
      stop);
}

}  // namespace mtool
