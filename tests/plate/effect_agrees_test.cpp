// The plate Morvalen Plate renders in the host equals the one morvalen-plate
// writes for the same frames and settings at the same depth: frames a host
// holds, written to files, made into a plate both ways, bit for bit; and
// morvalen-plate --effect, which runs the module, writes the same file.
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <sstream>

#include "command.h"
#include "failure.h"
#include "image_io.h"
#include "pixels.h"
#include "plate_shots.h"
#include "temp_dir.h"

namespace {

struct Depth {
  sim::Depth depth;
  const char *extension;
  OIIO::TypeDesc type;
};
// Each file type has to carry the host's values without loss, or a bit for bit comparison after a
// round trip could not hold. For 16 bits the host counts to 32768 and the file to 65535, so the
// file's steps are the finer ones.
const Depth kDepths[] = {{sim::Depth::k8, "png", OIIO::TypeDesc::UINT8},
                         {sim::Depth::k16, "tif", OIIO::TypeDesc::UINT16},
                         {sim::Depth::k32, "exr", OIIO::TypeDesc::FLOAT}};

// A host frame as the file a host would write of it.
void WriteFrame(sim::World &w, const std::string &path, OIIO::TypeDesc type) {
  OIIO::ImageSpec spec(w.pf.width, w.pf.height, 4, type);
  std::vector<uint8_t> row(spec.scanline_bytes());
  std::unique_ptr<OIIO::ImageOutput> out = OIIO::ImageOutput::create(path);
  ASSERT_TRUE(out && out->open(path, spec));
  // Rows are converted one at a time, which keeps padding at the end of a host row out of the
  // file. They go out from top to bottom, as scanline formats generally require.
  for (int y = 0; y < w.pf.height; ++y) {
    mtool::HostRowToFile(w.Row<uint8_t>(y), w.depth, w.pf.width, true, row.data());
    ASSERT_TRUE(out->write_scanline(y, 0, type, row.data()));
  }
  ASSERT_TRUE(out->close());
}

// A Failure is not caught here. In the first test it would end the test as an error, while the
// second catches it to read its code. What the run prints is dropped.
int RunPlate(const std::vector<std::string> &args) {
  std::vector<const char *> argv;
  for (const std::string &a : args) argv.push_back(a.c_str());
  std::ostringstream out;
  const mplate::Command c = mplate::ParseCommand(static_cast<int>(argv.size()), argv.data());
  mtool::StopFlag stop;
  return mplate::Run(c, out, stop);
}

TEST(EffectAgrees, ThePlateInTheHostIsMorvalenPlatesAtEachDepth) {
  struct Case {
    const char *what;
    int frames;  // Frames in the effect, --max-frames in the tool
    A_long current;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"the current frame", 1, 3, {}},
      {"4 of 6 frames", 4, 0, {}},
      {"6 frames, other settings", 6, 0, {"--grow", "2", "--threshold", "0.3", "--smooth", "1"}},
  };
  for (const Depth &d : kDepths) {
    for (const Case &c : cases) {
      const std::string what = std::string(plateshots::DepthName(d.depth)) + ", " + c.what;
      support::TempDir dir("morvalen-plate-agree");
      // Module and host are new for each case, so no setting or cached state carries over. The
      // host is declared second and is therefore destroyed first, before the module it calls into.
      sim::Module module(sim::Module::PlatePath());
      sim::Host host(module.entry());
      ASSERT_EQ(host.Start(), PF_Err_NONE);
      std::vector<sim::World *> frames;
      for (int f = 0; f < 6; ++f) {
        frames.push_back(host.NewWorld(d.depth, 72, 40, 0, "frame"));
        plateshots::FillShot(*frames.back(), f, 5);
        char name[32];
        // Files count from 1 and host times from 0: the frame at time 3 is shot.0004.
        std::snprintf(name, sizeof name, "shot.%04d.%s", f + 1, d.extension);
        WriteFrame(*frames.back(), dir / name, d.type);
      }
      // In the host.
      host.SetSourceFrames(frames);
      sim::World *output = host.NewWorld(d.depth, 72, 40, 0, "output");
      host.SetOutput(output);
      host.in_data().current_time = c.current;
      // The indexes are the effect's parameter numbers: 2 is Frames, 3 Margin, 4 Threshold and 5
      // Smoothing.
      host.numbers[2] = c.frames;
      // Options come in pairs of flag and value, so the list must have an even length. A flag
      // other than --grow or --threshold lands on index 5, so a new kind of option needs its own
      // branch here.
      for (std::size_t i = 0; i < c.options.size(); i += 2) {
        const int index = c.options[i] == "--grow" ? 3 : c.options[i] == "--threshold" ? 4 : 5;
        host.numbers[index] = std::stod(c.options[i + 1]);
      }
      ASSERT_EQ(host.RenderFrame(), PF_Err_NONE) << what << host.ProblemsText();
      EXPECT_TRUE(host.problems().empty()) << host.ProblemsText();

      // morvalen-plate on the files, and morvalen-plate --effect.
      const std::string pattern = dir / (std::string("shot.####.") + d.extension);
      std::vector<std::string> args;
      // For one frame the effect takes the current one, so the tool gets that single file. The
      // first case has time 3 and so reads shot.0004.
      if (c.frames == 1) {
        char name[32];
        std::snprintf(name, sizeof name, "shot.%04d.%s", c.current + 1, d.extension);
        args = {dir / name};
      } else {
        // The tool gets the full range and the same limit, so both sides must choose alike: 4 of 6
        // means frames 0, 2, 3 and 5, counted from 0.
        args = {pattern, "--frames", "1-6", "--max-frames", std::to_string(c.frames)};
      }
      args.insert(args.end(), c.options.begin(), c.options.end());
      const std::string tool_plate = dir / (std::string("tool.") + d.extension);
      const std::string effect_plate = dir / (std::string("effect.") + d.extension);
      std::vector<std::string> tool = args, effect = args;
      tool.insert(tool.end(), {"-o", tool_plate, "--quiet"});
      effect.insert(effect.end(), {"-o", effect_plate, "--quiet", "--effect"});
      ASSERT_EQ(RunPlate(tool), 0) << what;
      ASSERT_EQ(RunPlate(effect), 0) << what;

      for (const std::string &path : {tool_plate, effect_plate}) {
        mtool::InputImage file = mtool::OpenImage(path, "plate", "");
        // The file is read back at the host's depth into a world of the same size, so the
        // comparison is made on the host's own values and not on the file's.
        sim::World read(d.depth, 72, 40, 0, "read");
        mtool::StopFlag stop;
        mtool::ReadPixels(file, mtool::ViewOf(read), stop);
        EXPECT_TRUE(read.SamePixels(*output)) << what << ": " << path;
      }
      // Finished inside the loop, while this case's module still exists.
      EXPECT_EQ(host.Finish(), PF_Err_NONE);
    }
  }
}

TEST(EffectAgrees, EffectRefusesWhatTheModuleWouldLimit) {
  support::TempDir dir("morvalen-plate-agree");
  sim::Module module(sim::Module::PlatePath());
  sim::Host host(module.entry());
  sim::World *frame = host.NewWorld(sim::Depth::k8, 16, 16, 0, "frame");
  plateshots::FillShot(*frame, 0);
  // Both files come from the same world, so this one has to be written before the grey fill
  // replaces its pixels.
  WriteFrame(*frame, dir / "one.png", OIIO::TypeDesc::UINT8);
  plateshots::Fill(*frame, [](int, int) { return plateshots::Rgba{0.5f, 0.5f, 0.5f, 1.0f}; });
  WriteFrame(*frame, dir / "grey.png", OIIO::TypeDesc::UINT8);
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  // The effect's controls end at 64 for the margin and 32 for smoothing, below the 1000 pixels
  // --grow takes otherwise. Limiting 65 to 64 silently would write a plate other than the one
  // asked for, so it is refused. For the grey frame the effect passes the input through with a
  // message, and the tool has to turn that into a failure.
  const Case cases[] = {
      {{dir / "one.png", "--effect", "--grow", "65"}, mtool::kExitUsage},
      {{dir / "one.png", "--effect", "--smooth", "33"}, mtool::kExitUsage},
      {{dir / "one.png", "--module", "x.so"}, mtool::kExitUsage},
      {{dir / "one.png", "--effect", "--module", dir / "missing.so"}, mtool::kExitModule},
      {{dir / "grey.png", "--effect"}, mtool::kExitConvert},
  };
  for (const Case &c : cases) {
    // The code may come back from Run or arrive with an exception, and both ways count.
    int code = 0;
    try {
      code = RunPlate(c.args);
    } catch (const mtool::Failure &f) {
      code = f.code;
    }
    // The message reads args[1], so each case needs at least two arguments.
    EXPECT_EQ(code, c.code) << c.args[1] << " " << c.args.back();
  }
}

}  // namespace
