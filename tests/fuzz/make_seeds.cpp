// Writes the fuzzer's seed corpus: one small input per road of the render
// and per kind of host quirk, so that fuzzing starts from every outcome.
//   make_seeds <corpus folder>
#include <cstdio>
#include <string>
#include <vector>

#include "render_case.h"

namespace {

using fuzz::RenderCase;

// A green screen with a subject: pixel bytes of the given depth, cycled.
std::vector<uint8_t> ScreenBytes(uint8_t depth) {
  // Components run alpha, red, green, blue, the order RenderCase uses for its colour, so the
  // screen's 200 is its green.
  const uint8_t screen[] = {255, 40, 200, 50}, subject[] = {255, 180, 90, 70};
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 7; ++i) {
    const uint8_t *p = i % 3 == 0 ? subject : screen;
    for (int k = 0; k < 4; ++k) {
      if (depth == 0) {
        bytes.push_back(p[k]);
      } else if (depth == 1) {
        // The largest value is 255 * 128 + 6 = 32646, which fits 16 bits. Adding i keeps the
        // samples from all being multiples of 128. The low byte is stored first.
        const uint16_t v = static_cast<uint16_t>(p[k] * 128 + i);
        bytes.push_back(static_cast<uint8_t>(v));
        bytes.push_back(static_cast<uint8_t>(v >> 8));
      } else {
        const float v = p[k] / 255.0f;
        const uint8_t *b = reinterpret_cast<const uint8_t *>(&v);
        bytes.insert(bytes.end(), b, b + 4);
      }
    }
  }
  return bytes;
}

// Whatever is not set here keeps RenderCase's defaults: a plate of the source's size with no
// padding, and screen colour 2. Strides 0 and 2 belong to the source and the output.
RenderCase Frame(uint8_t depth, uint16_t width, uint16_t height) {
  RenderCase c;
  c.depth = depth;
  c.width = width;
  c.height = height;
  c.stride[0] = fuzz::kPad1;
  c.stride[2] = fuzz::kPad2;
  c.pixels = ScreenBytes(depth);
  return c;
}

std::vector<std::pair<std::string, RenderCase>> Seeds() {
  std::vector<std::pair<std::string, RenderCase>> seeds;
  const char *depth_names[] = {"8bit", "16bit", "float"};
  for (uint8_t depth = 0; depth < 3; ++depth) {
    const std::string d = depth_names[depth];
    seeds.push_back({"equalize-" + d, Frame(depth, 5, 4)});
    RenderCase locked = Frame(depth, 4, 3);
    // Encode writes the components only when locked is set. The four indexes are below
    // kSpecialCount, so each stands for a table value and no raw bytes follow.
    locked.locked = 1;
    locked.component[0] = 2;   // 1.0
    locked.component[1] = 4;   // -0.2
    locked.component[2] = 3;   // 1.5
    locked.component[3] = 10;  // NaN
    seeds.push_back({"locked-" + d, locked});
  }
  RenderCase none = Frame(0, 6, 2);
  none.plate_mode = fuzz::kNoPlate;
  seeds.push_back({"no-plate", none});
  RenderCase mismatch = Frame(1, 4, 4);
  mismatch.plate_mode = fuzz::kOtherSize;
  // The plate's own size is encoded only in kOtherSize mode; here a 3 x 4 plate meets a 4 x 4
  // source.
  mismatch.plate_width = 3;
  mismatch.plate_height = 4;
  seeds.push_back({"size-mismatch", mismatch});
  RenderCase undelivered = Frame(2, 3, 3);
  undelivered.plate_mode = fuzz::kNotDelivered;
  seeds.push_back({"plate-not-delivered", undelivered});
  RenderCase quirks = Frame(0, 4, 4);
  quirks.quirks = fuzz::kOutputNarrower | fuzz::kSampleNoData;
  quirks.stride[1] = fuzz::kNotWholePixel;
  seeds.push_back({"narrow-output", quirks});
  RenderCase failing = Frame(1, 3, 5);
  // Each bit makes Encode write its fields: kFailCall the call number and error, kStopAtPoll the
  // poll. A stop_poll of 5 is odd, so it names abort poll (5 + 1) / 2 = 3.
  failing.quirks = fuzz::kFailCall | fuzz::kStopAtPoll;
  failing.fail_call = 30;
  failing.fail_error = 7777;
  failing.stop_poll = 5;
  seeds.push_back({"failing-call", failing});
  RenderCase odd = Frame(2, 2, 2);
  odd.screen_color = -5;
  odd.format_mode = fuzz::kRawFormat;
  odd.raw_format = 0x61726762;  // "bgra"
  odd.quirks = fuzz::kNegativeSizes;
  // Bit 0 selects the source width, so the 2 set above is negated while the height stays positive.
  odd.negative = 0x01;
  seeds.push_back({"odd-format", odd});
  return seeds;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds <corpus folder>\n");
    return 2;
  }
  for (const auto &seed : Seeds()) {
    const std::vector<uint8_t> bytes = fuzz::Encode(seed.second);
    // Encode and Decode must agree, or the seeds lie about what they test.
    if (fuzz::Encode(fuzz::Decode(bytes.data(), bytes.size())) != bytes) {
      std::fprintf(stderr, "seed %s does not decode to itself\n", seed.first.c_str());
      return 1;
    }
    const std::string path = std::string(argv[1]) + "/seed-" + seed.first;
    std::FILE *f = std::fopen(path.c_str(), "wb");
    // A null file short-circuits the write. The corpus folder must already exist, since fopen does
    // not create it, and a seed of the same name is overwritten.
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
    std::fclose(f);
  }
  return 0;
}
