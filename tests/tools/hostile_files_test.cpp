// morvalen-render on the small files fuzzing found (tests/data/hostile) and
// on inputs that never end: each run ends by itself with an exit code and a
// message, in little memory, leaving nothing behind; and a first signal ends
// a run stuck in a read within seconds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "shots.h"
#include "tool_support.h"

namespace {

using namespace tool_test;
using nlohmann::json;

const std::string kHostile = MORVALEN_HOSTILE_DIR;

struct Ending {
  int code = -1;     // exit code, or 128 + the signal that killed it
  long peak_kb = 0;  // the child's largest resident size
  bool in_time = true;
  std::string out, err;
};

// Runs the tool in `dir` and waits at most `seconds` for it (then kills it).
Ending RunBounded(const TempDir &dir, const std::vector<std::string> &args, int seconds,
                  const std::function<void(pid_t)> &meanwhile = nullptr) {
  const std::string out_path = dir.path().string() + ".stdout";
  const std::string err_path = dir.path().string() + ".stderr";
  const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Launch launch;
  launch.cwd = dir.path().string();
  launch.address_space = rlim_t{6} << 30;  // a regression takes this, not the machine
  const pid_t pid = StartTool(args, launch, out, err_path);
  close(out);
  if (meanwhile) meanwhile(pid);
  Ending e;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  struct rusage usage = {};
  while (wait4(pid, &status, WNOHANG, &usage) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      e.in_time = false;
      kill(pid, SIGKILL);
      wait4(pid, &status, 0, &usage);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  e.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  e.peak_kb = usage.ru_maxrss;
  e.out = Slurp(out_path);
  e.err = Slurp(err_path);
  std::remove(out_path.c_str());
  std::remove(err_path.c_str());
  return e;
}

std::string Show(const Ending &e) {
  return "exit " + std::to_string(e.code) + ", " + std::to_string(e.peak_kb / 1024) +
         " MB\n--- stdout\n" + e.out + "--- stderr\n" + e.err;
}

// Each once crashed the tool (abort, assertion), took gigabytes or hung.
TEST(HostileFiles, EachEndsWithItsExitCodeInLittleMemoryLeavingNothing) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char *says;
  } const cases[] = {
      {{kHostile + "/negalloc.dpx", "--clean-plate", kHostile + "/negalloc.dpx", "-o", "out.dpx"},
       3,
       "is damaged: a DPX header"},
      {{kHostile + "/assert.dpx", "--clean-plate", "auto", "-o", "out.exr"},
       3,
       "is damaged: a DPX header"},
      {{kHostile + "/bigmeta.dpx", "--clean-plate", "auto", "-o", "out.exr"},
       3,
       "is damaged: a DPX header that claims"},
      {{kHostile + "/bigattr.exr", "--clean-plate", "auto", "-o", "out.exr"},
       3,
       "attribute 'Software' claims 1953759344 bytes"},
      {{kHostile + "/channel-pixel-type.exr", "--clean-plate", "auto", "-o", "out.exr"},
       3,
       "is damaged: an OpenEXR channel 'B' of pixel type"},
      {{"--info", "--module", kHostile + "/pipl-resource-cycles.aex"},
       7,
       "resource directories point back at each other"},
      {{"shot.####.png", "--frames", "1-999999999", "-o", "out.####.png"},
       2,
       "more than 1000000 frames"},
      {{"shot.png", "--clean-plate", "/dev/zero", "-o", "out.png"}, 3, "is a device"},
  };
  TempDir dir;
  const Shot shot = MakeShot(20, 12, 1, false, false);
  WriteShotImage(dir / "shot.png", shot.source, 20, 12, 3, OIIO::TypeDesc::UINT8);
  for (const Case &c : cases) {
    for (const bool as_json : {false, true}) {
      std::vector<std::string> args = c.args;
      if (as_json) args.push_back("--json");
      SCOPED_TRACE(args[0] + " " + args[1] + (as_json ? " --json" : ""));
      const Ending e = RunBounded(dir, args, 60);
      EXPECT_TRUE(e.in_time) << Show(e);
      EXPECT_EQ(e.code, c.code) << Show(e);
      EXPECT_NE(e.err.find(c.says), std::string::npos) << Show(e);
      EXPECT_LT(e.peak_kb, 1024 * 1024) << Show(e);
      EXPECT_EQ(dir.Names(), std::vector<std::string>{"shot.png"});
      if (as_json) {
        const json j = json::parse(e.out, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << Show(e);
        EXPECT_EQ(j["exit_code"], c.code) << Show(e);
      }
    }
  }
}

// A JPEG whose Software or IPTC text is empty, written back as a JPEG,
// aborted in the writer's metadata block.
TEST(HostileFiles, AnEmptyMetadataTextIsNotWrittenOut) {
  for (const char *name : {"empty-software.jpg", "iptc-empty-text.jpg"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    const std::string in = kHostile + "/" + name;
    const Ending e = RunBounded(dir, {in, "--clean-plate", in, "-o", "out.jpg"}, 60);
    EXPECT_EQ(e.code, 0) << Show(e);
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"out.jpg"});
  }
}

// --info --json on a PiPL name that is not UTF-8 aborted in the JSON library.
TEST(HostileFiles, InfoAsJsonOnANameThatIsNotUtf8IsOneDocument) {
  TempDir dir;
  const Ending e =
      RunBounded(dir, {"--info", "--json", "--module", kHostile + "/pipl-name-not-utf8.aex"}, 60);
  EXPECT_EQ(e.code, 0) << Show(e);
  const json j = json::parse(e.out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << Show(e);
}

// A clean plate through a pipe whose writer never writes: the tool waits in
// the read, and the first SIGTERM still ends the run, with its report.
TEST(HostileFiles, AFirstSignalEndsARunStuckInARead) {
  TempDir dir;
  const Shot shot = MakeShot(20, 12, 1, false, false);
  WriteShotImage(dir / "shot.png", shot.source, 20, 12, 3, OIIO::TypeDesc::UINT8);
  ASSERT_EQ(mkfifo((dir / "plate.png").c_str(), 0600), 0);
  int writer = -1;
  std::chrono::steady_clock::time_point signalled;
  const Ending e = RunBounded(
      dir, {"shot.png", "--clean-plate", "plate.png", "-o", "out.png", "--json"}, 60,
      [&](pid_t pid) {
        // A writer's open without waiting succeeds only once the tool holds the
        // pipe for reading: by then its handlers are in, however slow its start.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (writer < 0 && std::chrono::steady_clock::now() < deadline) {
          writer = open((dir / "plate.png").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        signalled = std::chrono::steady_clock::now();
        kill(pid, SIGTERM);
      });
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
  if (writer >= 0) close(writer);
  ASSERT_GE(writer, 0) << "the tool never opened the pipe\n" << Show(e);
  ASSERT_TRUE(e.in_time) << "still waiting on the pipe after 60 s\n" << Show(e);
  EXPECT_EQ(e.code, 143) << Show(e);
  EXPECT_EQ(e.err, "morvalen-render: terminated\n");
  EXPECT_LT(seconds, 12.0) << "ends seconds after the signal, not when the pipe does";
  const json j = json::parse(e.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << Show(e);
  EXPECT_EQ(j["exit_code"], 143);
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"plate.png", "shot.png"}));
}

// A plate through a pipe is read whole, once, by the reader its bytes name.
TEST(HostileFiles, APlateThroughAPipeIsReadAsAFileIs) {
  TempDir dir;
  const Shot shot = MakeShot(20, 12, 1, false, false);
  WriteShotImage(dir / "shot.png", shot.source, 20, 12, 3, OIIO::TypeDesc::UINT8);
  WriteShotImage(dir / "plate.exr", shot.plate, 20, 12, 3, OIIO::TypeDesc::HALF);
  const Ending file =
      RunBounded(dir, {"shot.png", "--clean-plate", "plate.exr", "-o", "a.png"}, 60);
  ASSERT_EQ(file.code, 0) << Show(file);
  const std::string bytes = Slurp(dir / "plate.exr");
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  std::thread writer([&] {
    const int fd = open((dir / "pipe").c_str(), O_WRONLY);
    if (fd >= 0) {
      if (write(fd, bytes.data(), bytes.size()) < 0) {
        // the tool refused it: the exit code says so
      }
      close(fd);
    }
  });
  const Ending piped = RunBounded(dir, {"shot.png", "--clean-plate", "pipe", "-o", "b.png"}, 60);
  writer.join();
  ASSERT_EQ(piped.code, 0) << Show(piped);
  EXPECT_EQ(Slurp(dir / "a.png"), Slurp(dir / "b.png"));
}

}  // namespace

namespace {

// A library that aborts (or any crash) mid-write cannot be carried on from,
// but leaves no temporary file, and --json still gets its one document.
TEST(HostileFiles, ACrashDuringAWriteLeavesNothingAndStillReports) {
  TempDir dir;
  const Shot shot = MakeShot(1600, 1200, 1, false, false);
  WriteShotImage(dir / "shot.png", shot.source, 1600, 1200, 3, OIIO::TypeDesc::UINT16);
  WriteShotImage(dir / "plate.png", shot.plate, 1600, 1200, 3, OIIO::TypeDesc::UINT16);
  for (const int signal : {SIGABRT, SIGSEGV, SIGBUS}) {
    SCOPED_TRACE(strsignal(signal));
    bool seen = false;
    const Ending e =
        RunBounded(dir, {"shot.png", "--clean-plate", "plate.png", "-o", "out.tif", "--json"}, 60,
                   [&](pid_t pid) {
                     // The moment its temporary file appears, the writer "crashes".
                     for (int i = 0; i < 20000 && !seen; ++i) {
                       for (const std::string &name : dir.Names())
                         seen |= name.find(".partial-") == 0 || name.find(".out.tif") == 0;
                       if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(500));
                     }
                     kill(pid, signal);
                   });
    ASSERT_TRUE(seen) << "no temporary file seen\n" << Show(e);
    EXPECT_EQ(e.code, 128 + signal) << Show(e);
    EXPECT_NE(e.err.find("morvalen-render: "), std::string::npos) << Show(e);
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"plate.png", "shot.png"}));
    const json j = json::parse(e.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << Show(e);
    EXPECT_EQ(j["exit_code"], 128 + signal);
  }
}

}  // namespace

namespace {

// The DPX writer sized its buffer by the source file's own line and image
// padding, copied over as metadata: negative or huge, it aborted or read
// out of bounds. A result's layout is the writer's own.
TEST(HostileFiles, ADpxSourcesPaddingIsNotTheResultsLayout) {
  for (const char *name : {"dpx-padding-negative.dpx", "dpx-padding-huge.dpx"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    const Ending e = RunBounded(dir, {kHostile + "/" + name, "-o", "out.dpx"}, 60);
    ASSERT_EQ(e.code, 0) << Show(e);
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"out.dpx"});
    const Pixels<uint16_t> out = ReadImage<uint16_t>(dir / "out.dpx", OIIO::TypeDesc::UINT16);
    EXPECT_EQ(out.spec.width, 8);
    EXPECT_EQ(out.spec.height, 6);
    EXPECT_EQ(out.spec.get_int_attribute("dpx:EndOfImagePadding", 0), 0);
  }
}

}  // namespace
