/*
 * Renders image files through an OpenFX plug-in held in a simulated host. RunOfx loads the binary
 * once, turns the options into a list of source, plate and output paths, and hands them one at a
 * time to RenderFrame, which builds a new host for each. Pixels go from the file into a Buffer as
 * ARGB, through PictureOf into the host's RGBA doubles, and after the render back through ToHost
 * into a second Buffer that is written out. A Failure thrown on the way ends the run, and RunOfx
 * turns it into the exit code.
 */
#include "ofx_render.h"

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "failure.h"
#include "image_io.h"
#include "ofx_host.h"
#include "pixels.h"

namespace mrender {

namespace {

using mtool::Failure;

bool EndsWith(const std::string &s, const std::string &end) {
  // The size test comes first: the sizes are unsigned, so with a shorter `s` the difference would
  // wrap and compare would throw.
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The binary for this system: the one given, the one inside a bundle given,
// or the bundle's beside the tool.
std::string BinaryPath(const Options &o) {
  // Trailing slashes go first, or "X.ofx.bundle/" would miss the suffix test and filename() would
  // come back empty.
  std::string path = o.module;
  while (EndsWith(path, "/")) path.pop_back();
  if (path.empty() || !EndsWith(path, ".ofx.bundle")) {
    // With --ofx the module may be empty or name something else, such as a .so; both fall back to
    // the default path.
    return path.empty() || !EndsWith(path, ".ofx") ? ofxsim::Binary::DefaultPath() : path;
  }
  const std::string name = std::filesystem::path(path).filename().string();
  // 7 is the length of ".bundle": "Morvalen.ofx.bundle" is cut to "Morvalen.ofx", the binary's
  // name inside the bundle.
  return path + "/Contents/Linux-x86-64/" + name.substr(0, name.size() - 7);
}

// A host buffer of the frame's size, owned.
struct Buffer {
  std::vector<uint8_t> bytes;
  // Points into `bytes`, so it holds only while that vector keeps its storage.
  mtool::PixelView view;
  Buffer(sim::Depth depth, int width, int height) {
    const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(width) * sim::BytesPerPixel(depth);
    // Rows are packed without padding. The product is taken in size_t, so a large frame does not
    // overflow an int.
    bytes.assign(static_cast<size_t>(row) * height, 0);
    view = {depth, width, height, bytes.data(), row};
  }
};

const char *OfxDepth(sim::Depth d) {
  return d == sim::Depth::k8    ? kOfxBitDepthByte
         : d == sim::Depth::k16 ? kOfxBitDepthShort
                                : kOfxBitDepthFloat;
}

// The host buffer's ARGB pixels as the OpenFX host's values: 16 bits on
// the file's scale, as an OpenFX host holds them.
ofxsim::Picture PictureOf(const mtool::PixelView &v, bool alpha) {
  ofxsim::Picture p;
  p.width = v.width;
  p.height = v.height;
  p.alpha = alpha;
  // Four values a pixel, also when the file has no alpha; `alpha` tells the host whether the
  // fourth counts.
  p.values.resize(static_cast<size_t>(v.width) * v.height * 4);
  for (int y = 0; y < v.height; ++y) {
    for (int x = 0; x < v.width; ++x) {
      double argb[4];
      if (v.depth == sim::Depth::k8) {
        const PF_Pixel8 &px = v.Row<PF_Pixel8>(y)[x];
        argb[0] = px.alpha, argb[1] = px.red, argb[2] = px.green, argb[3] = px.blue;
      } else if (v.depth == sim::Depth::k16) {
        const PF_Pixel16 &px = v.Row<PF_Pixel16>(y)[x];
        argb[0] = mtool::FileFromHost16(px.alpha), argb[1] = mtool::FileFromHost16(px.red);
        argb[2] = mtool::FileFromHost16(px.green), argb[3] = mtool::FileFromHost16(px.blue);
      } else {
        const PF_PixelFloat &px = v.Row<PF_PixelFloat>(y)[x];
        argb[0] = px.alpha, argb[1] = px.red, argb[2] = px.green, argb[3] = px.blue;
      }
      // ARGB becomes RGBA: argb[1], red, lands in channel 0 and argb[0], alpha, in channel 3.
      for (int c = 0; c < 3; ++c) p.At(x, y, c) = argb[c + 1];
      p.At(x, y, 3) = argb[0];
    }
  }
  return p;
}

// The way back from PictureOf, RGBA to ARGB. The loops follow the view's size, so the picture must
// cover it. The casts drop fractions and do not clamp, so values have to lie within the depth's
// range already.
void ToHost(const ofxsim::Picture &p, const mtool::PixelView &v) {
  // Full alpha for a picture without one. At 16 bits it is 65535, on the file's scale, because `h`
  // converts it to the host's scale along with the colours.
  const double full = v.depth == sim::Depth::k8 ? 255 : v.depth == sim::Depth::k16 ? 65535 : 1.0;
  for (int y = 0; y < v.height; ++y) {
    for (int x = 0; x < v.width; ++x) {
      const double a = p.alpha ? p.At(x, y, 3) : full;
      if (v.depth == sim::Depth::k8) {
        v.Row<PF_Pixel8>(y)[x] = {static_cast<A_u_char>(a), static_cast<A_u_char>(p.At(x, y, 0)),
                                  static_cast<A_u_char>(p.At(x, y, 1)),
                                  static_cast<A_u_char>(p.At(x, y, 2))};
      } else if (v.depth == sim::Depth::k16) {
        const auto h = [](double value) {
          return mtool::HostFromFile16(static_cast<uint16_t>(value));
        };
        v.Row<PF_Pixel16>(y)[x] = {h(a), h(p.At(x, y, 0)), h(p.At(x, y, 1)), h(p.At(x, y, 2))};
      } else {
        v.Row<PF_PixelFloat>(y)[x] = {static_cast<float>(a), static_cast<float>(p.At(x, y, 0)),
                                      static_cast<float>(p.At(x, y, 1)),
                                      static_cast<float>(p.At(x, y, 2))};
      }
    }
  }
}

// Throws at the first flag that differs from its default in Options, so an explicit --jobs 1 still
// passes.
void RefuseWhatOfxLacks(const Options &o) {
  const auto refuse = [](bool given, const char *what) {
    if (given) throw Failure(mtool::kExitUsage, std::string("--ofx does not take ") + what);
  };
  refuse(!o.compare.empty(), "--compare");
  refuse(o.plate_auto, "--clean-plate auto");
  refuse(o.sample_auto, "--sample auto");
  refuse(o.plate_frames.has_value(), "--plate-frames");
  refuse(o.jobs != 1, "--jobs");
  refuse(o.skip_existing, "--skip-existing");
  refuse(o.json, "--json");
  refuse(o.info, "--info");
  refuse(o.strict, "--strict");
}

bool SameFile(const std::string &a, const std::string &b) {
  // The error_code overload returns false instead of throwing when a file does not exist, as an
  // output often does not yet. It also finds one file behind two spellings or a link, which
  // comparing the names cannot.
  std::error_code ec;
  return a == b || std::filesystem::equivalent(a, b, ec);
}

// An empty plate means none; an empty output means the frame is rendered but not written.
struct FramePaths {
  std::string source, plate, output;
};

void RenderFrame(const Options &o, OfxPlugin *plugin, const FramePaths &paths, std::ostream &out,
                 const mtool::StopFlag &stop) {
  // Checked before anything is opened, since writing the output would replace the input.
  for (const std::string *input : {&paths.source, &paths.plate}) {
    if (!input->empty() && !paths.output.empty() && SameFile(*input, paths.output)) {
      throw Failure(mtool::kExitSameFile, "the output '" + paths.output + "' names an input");
    }
  }
  mtool::InputImage source = mtool::OpenImage(paths.source, "source", o.part);
  // The plate is read at this depth too, so both clips reach the plug-in alike whatever type the
  // plate's file has.
  const sim::Depth depth = o.depth.value_or(mtool::DepthOfFile(source.spec));
  Buffer source_pixels(depth, source.width(), source.height());
  mtool::ReadPixels(source, source_pixels.view, stop);

  // A new host for each frame, so no clip, message or violation carries over from the one before.
  ofxsim::Host host;
  host.depth = OfxDepth(depth);
  host.clips["Source"].connected = true;
  host.clips["Source"].picture = PictureOf(source_pixels.view, source.has_alpha());
  if (!paths.plate.empty()) {
    mtool::InputImage plate = mtool::OpenImage(paths.plate, "clean plate", o.part);
    // The plate keeps its own size here; whether it fits the source is left to the plug-in.
    Buffer plate_pixels(depth, plate.width(), plate.height());
    mtool::ReadPixels(plate, plate_pixels.view, stop);
    host.clips["CleanPlate"].connected = true;
    host.clips["CleanPlate"].picture = PictureOf(plate_pixels.view, plate.has_alpha());
  }
  if (!host.Start(plugin, kOfxImageEffectContextFilter)) {
    throw Failure(mtool::kExitModule, "the OpenFX plug-in did not start: " + host.failure);
  }
  // The option counts from 1 and this parameter from 0: green, 2, is passed as 1.
  host.params["screenColour"].ints = {o.screen - 1};
  host.params["lockSample"].ints = {o.lock ? 1 : 0};
  host.params["sampleColour"].doubles = {o.sample.redF, o.sample.greenF, o.sample.blueF};
  const OfxStatus status = host.RenderFrame(nullptr, 1.0);
  host.Stop();
  // Read after Stop, so a rule broken while stopping counts too. A violation fails the frame even
  // when the render returned kOfxStatOK.
  if (!host.violations.empty()) {
    throw Failure(mtool::kExitModule,
                  "the OpenFX plug-in broke the host's rules: " + host.violations.front());
  }
  Buffer result(depth, source.width(), source.height());
  if (status == kOfxStatOK) {
    ToHost(host.output, result.view);
  } else if (!host.persistent_message.empty()) {
    // A plate the plug-in refuses: the source passes through, as the first host's does.
    std::cerr << "morvalen-render: warning: " << paths.source << ": " << host.persistent_message
              << "\n";
    // Both buffers have the same depth and size, so the copy fits the storage that result.view
    // points into.
    result.bytes = source_pixels.bytes;
  } else {
    throw Failure(mtool::kExitModule, "the OpenFX plug-in failed to render '" + paths.source +
                                          "' (status " + std::to_string(status) + ")");
  }
  if (!paths.output.empty()) {
    // Without --depth the file's own channel type is kept, even where the render ran at another: a
    // half-float source is rendered as float and written as half.
    const OIIO::TypeDesc type = o.depth ? mtool::TypeOfDepth(depth) : source.spec.format;
    const OIIO::ImageSpec spec = mtool::OutputSpec(
        source, paths.output, type,
        mtool::SettingsFor(mtool::OutputRole::kResult, {o.compression, o.quality, true}));
    mtool::WriteHostImage(paths.output, spec, source, result.view, stop);
    if (!o.quiet) out << paths.output << ": rendered through the OpenFX plug-in\n";
  }
}

}  // namespace

bool UsesOfx(const Options &o) {
  // Strips slashes as BinaryPath does, so both judge the same name.
  std::string m = o.module;
  while (EndsWith(m, "/")) m.pop_back();
  return o.ofx || EndsWith(m, ".ofx") || EndsWith(m, ".ofx.bundle");
}

int RunOfx(const Options &o, std::ostream &out, mtool::StopFlag &stop) {
  try {
    RefuseWhatOfxLacks(o);
    // Declared outside the inner try because `plugin` points into the loaded binary, which must
    // stay loaded until the last frame is done.
    std::unique_ptr<ofxsim::Binary> binary;
    try {
      binary = std::make_unique<ofxsim::Binary>(BinaryPath(o));
    } catch (const std::exception &e) {
      // Whatever loading throws becomes a Failure here, so that the outer handler reports it with
      // the module's exit code.
      throw Failure(mtool::kExitModule, e.what());
    }
    OfxPlugin *plugin = binary->get_number() > 0 ? binary->get_plugin(0) : nullptr;
    if (plugin == nullptr || std::string(plugin->pluginIdentifier) != "com.zorvik.Morvalen") {
      throw Failure(mtool::kExitModule, BinaryPath(o) + " holds no com.zorvik.Morvalen plug-in");
    }
    std::vector<FramePaths> frames;
    if (o.sequence()) {
      for (const int f : *o.frames) {
        frames.push_back({o.source_pattern->Path(f),
                          o.plate_pattern ? o.plate_pattern->Path(f) : o.clean_plate,
                          o.output_pattern ? o.output_pattern->Path(f) : o.output});
      }
    } else {
      frames.push_back({o.source, o.clean_plate, o.output});
    }
    for (const FramePaths &paths : frames) {
      // A stop takes effect between frames as well; outputs already written stay.
      stop.ThrowIfRaised();
      RenderFrame(o, plugin, paths, out, stop);
    }
    return mtool::kExitOk;
  } catch (const Failure &failure) {
    std::cerr << "morvalen-render: " << failure.what() << "\n";
    return failure.code;
  }
}

}  // namespace mrender
