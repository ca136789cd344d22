// The row kernels of every instruction set the processor runs, held pixel
// by pixel to the per-pixel arithmetic of equalize_depth.h, and to each
// other: random rows of many widths, starting anywhere against
// a vector boundary, streamed or not, every screen colour, values above full
// scale and, in float, zeros of both signs, subnormals, infinities and NaNs.
// The pixels past a row's end stay untouched.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "equalize_depth.h"
#include "equalize_rows.h"
#include "render_fixture.h"

namespace {

// White-box: the module's own names.
using namespace morvalen;

using equalize::Isa;
using equalize::Screen;

// Holds the row kernels to scalar models built from Depth8, Depth16 and DepthFloat. The lift tests
// hand CheckLift four callables (draw a pixel, draw a row's constants, run a kernel, compute one
// expected pixel); it fills random source and plate rows, lifts them with the kernels under test
// and again with the SSE2 ones, and compares. The measure test feeds the rows of a small frame one
// after another into a single running measure and compares that with ScanModel. The fixture's
// generator supplies all random data, so adding or moving a draw changes everything drawn after
// it.
const Screen kScreens[] = {Screen::kRed, Screen::kGreen, Screen::kBlue};

// Also serves as the suffix of the instantiated tests, where googletest wants unique names of
// letters, digits and underscores; a further Isa value needs its own branch here.
std::string IsaName(Isa isa) { return isa == Isa::kAvx2 ? "avx2" : "sse2"; }

// Channels are numbered 0 alpha, 1 red, 2 green, and anything else blue. All branches are lvalues
// of one type, so the result is a reference and the pixel makers can assign through it.
template <typename Pixel>
auto &Channel(Pixel &p, int c) {
  return c == 0 ? p.alpha : c == 1 ? p.red : c == 2 ? p.green : p.blue;
}
// Chosen for const pixels; plain auto returns the value, not a reference.
template <typename Pixel>
auto Channel(const Pixel &p, int c) {
  return c == 0 ? p.alpha : c == 1 ? p.red : c == 2 ? p.green : p.blue;
}

// The other two channels of a screen, as the kernels name them.
struct Others {
  // Channel numbers as Channel takes them.
  int screen, other1, other2;
};
// Green leaves the switch and shares the final return, so the function returns a value on every
// path. Screen::kBlue gives {3, 1, 2}: blue is the screen, red and green the others.
Others OthersOf(Screen screen) {
  switch (screen) {
    case Screen::kRed:
      return {1, 2, 3};
    case Screen::kBlue:
      return {3, 1, 2};
    case Screen::kGreen:
      break;
  }
  return {2, 1, 3};
}

// Puts the screen's channel first and the other two after it, so one Dominance formula serves all
// three screens.
template <typename Depth, typename Pixel>
auto DominanceOf(const Pixel &p, Screen screen) {
  const Others o = OthersOf(screen);
  return Depth::Dominance(Channel(p, o.screen), Channel(p, o.other1), Channel(p, o.other2));
}

// One pixel of the second pass, as equalize_depth.h states it.
template <typename Depth, typename Pixel, typename Peak, typename Sample>
Pixel Lifted(const Pixel &s, const Pixel &p, Screen screen, Peak peak, const Sample &sample) {
  // Source and plate dominance are normalised by the same peak before they are compared. The one
  // visibility that results is used for all three colours; alpha is computed without it.
  const auto visibility = Depth::Visibility(Depth::Normalise(DominanceOf<Depth>(s, screen), peak),
                                            Depth::Normalise(DominanceOf<Depth>(p, screen), peak));
  return {Depth::Alpha(s.alpha, p.alpha), Depth::Colour(s.red, p.red, sample[0], visibility),
          Depth::Colour(s.green, p.green, sample[1], visibility),
          Depth::Colour(s.blue, p.blue, sample[2], visibility)};
}

// A row in a buffer with room before it, to start anywhere against a vector
// boundary, and a marked tail after it.
template <typename Pixel>
class Row {
 public:
  // Counted in pixels: 160 bytes of tail for PF_Pixel8 and 640 for PF_PixelFloat, so even a whole
  // 32-byte vector written too far lands in marked memory.
  static constexpr int kTail = 40;
  Row(int width, int offset)
      : buffer_(static_cast<size_t>(width + offset + kTail) + 64 / sizeof(Pixel)), width_(width) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(buffer_.data());
    // An address 16 past a boundary leaves 48 bytes to go, which is 12 pixels of 4 bytes or 3 of
    // 16; the outer remainder turns a full 64 into 0 when the buffer is already aligned. The skip
    // stays below the 64 / sizeof(Pixel) spare pixels allocated above, so the tail still fits.
    const size_t skip = (64 - address % 64) % 64 / sizeof(Pixel);  // to a 64-byte boundary
    // The offset counts pixels from the boundary: 1 puts a PF_Pixel8 row 4 bytes past it.
    start_ = buffer_.data() + skip + offset;
  }
  Pixel *data() { return start_; }
  Pixel &operator[](int i) { return start_[i]; }
  void MarkTail() { std::memset(start_ + width_, 0xA5, sizeof(Pixel) * kTail); }
  bool TailMarked() const {
    const auto *bytes = reinterpret_cast<const uint8_t *>(start_ + width_);
    for (size_t i = 0; i < sizeof(Pixel) * kTail; ++i) {
      if (bytes[i] != 0xA5) return false;
    }
    return true;
  }

 private:
  std::vector<Pixel> buffer_;
  int width_;
  // Points into buffer_, which must therefore not be resized after construction; a copied Row
  // would still point into the original's buffer.
  Pixel *start_;
};

class RowsTest : public ::testing::TestWithParam<Isa> {
 protected:
  // A skip in SetUp keeps the test body from running, so kernels the processor can't execute are
  // not called.
  void SetUp() override {
    if (!equalize::IsaAvailable(GetParam())) GTEST_SKIP() << IsaName(GetParam()) << " not here";
  }
  const equalize::RowKernels &rows() const { return equalize::RowKernelsFor(GetParam()); }

  // Googletest builds a new fixture for each test, so every test starts again from this seed and a
  // failing row number comes back on the next run. The standard leaves the distributions'
  // algorithms open, so another standard library may draw other rows.
  std::mt19937 rng_{20270113};
  // Both ends are included, unlike Real, which leaves out hi.
  int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  double Real(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
  bool Chance(double p) { return Real(0, 1) < p; }

  // Widths around every block and run size, and some long rows.
  int Width() { return Chance(0.85) ? Uniform(1, 80) : Uniform(100, 1100); }
  // In pixels. For the 4-byte PF_Pixel8, 0 to 7 gives byte offsets 0 to 28, every pixel position
  // within a 32-byte vector.
  int Offset() { return Uniform(0, 7); }
  Screen AnyScreen() { return kScreens[Uniform(0, 2)]; }

  // The two ranges overlap between 90 and 160, so a screen-like pixel is likely, not certain, to
  // have a dominant screen channel.
  uint8_t Byte(bool high) {
    return static_cast<uint8_t>(high ? Uniform(90, 255) : Uniform(0, 160));
  }
  PF_Pixel8 Pixel8(Screen screen) {
    const bool screen_like = Chance(0.7);
    // Alpha is 255 in 60% of pixels, 0 in 0.4 * 0.3 = 12%, and drawn from the whole range in the
    // rest. Braces evaluate from left to right, which keeps the order of draws fixed.
    PF_Pixel8 p = {static_cast<uint8_t>(Chance(0.6)   ? 255
                                        : Chance(0.3) ? 0
                                                      : Uniform(0, 255)),
                   Byte(false), Byte(false), Byte(false)};
    Channel(p, OthersOf(screen).screen) = Byte(screen_like);
    return p;
  }
  uint16_t Word(bool high) {
    if (Chance(0.08)) return static_cast<uint16_t>(Uniform(32769, 65535));  // above full scale
    // The exact ends of the scale, which the uniform ranges below would rarely hit.
    if (Chance(0.04)) return Chance(0.5) ? 0 : 32768;
    return static_cast<uint16_t>(high ? Uniform(11000, 32768) : Uniform(0, 20000));
  }
  PF_Pixel16 Pixel16(Screen screen) {
    const bool screen_like = Chance(0.7);
    PF_Pixel16 p = {static_cast<uint16_t>(Chance(0.6) ? 32768 : Word(false)), Word(false),
                    Word(false), Word(false)};
    Channel(p, OthersOf(screen).screen) = Word(screen_like);
    return p;
  }
  // About 3% special values, then 8% of the remainder from a range well outside 0 to 1, otherwise
  // ordinary values that may still stray slightly below 0 or above 1.
  float Float(bool high) {
    if (Chance(0.03)) {
      const float specials[] = {0.0f,
                                -0.0f,
                                1.0f,
                                std::numeric_limits<float>::denorm_min(),
                                -std::numeric_limits<float>::denorm_min(),
                                std::numeric_limits<float>::min(),
                                std::numeric_limits<float>::max(),
                                -std::numeric_limits<float>::max(),
                                std::numeric_limits<float>::infinity(),
                                -std::numeric_limits<float>::infinity(),
                                std::numeric_limits<float>::quiet_NaN(),
                                1e-40f};
      // The upper bound is the table's last index; change both together.
      return specials[Uniform(0, 11)];
    }
    if (Chance(0.08)) return static_cast<float>(Real(-0.5, 3.0));
    return static_cast<float>(high ? Real(0.35, 1.2) : Real(-0.1, 0.6));
  }
  PF_PixelFloat PixelF(Screen screen) {
    const bool screen_like = Chance(0.7);
    PF_PixelFloat p = {Chance(0.6) ? 1.0f : Float(false), Float(false), Float(false), Float(false)};
    Channel(p, OthersOf(screen).screen) = Float(screen_like);
    return p;
  }

  // Lifts random rows and compares each with the per-pixel model and, where
  // both instruction sets are here, with the plain SSE2 kernel. make_frame
  // draws a row's constants, run lifts a row with given kernels, model is
  // one pixel as it should come out.
  template <typename Pixel, typename MakePixel, typename MakeFrame, typename Run, typename Model>
  void CheckLift(int rows_count, MakePixel make_pixel, MakeFrame make_frame, Run run, Model model) {
    for (int n = 0; n < rows_count; ++n) {
      const int width = Width(), offset = Offset();
      const Screen screen = AnyScreen();
      const bool stream = Chance(0.5);
      SCOPED_TRACE("row " + std::to_string(n) + ": width " + std::to_string(width) + " at +" +
                   std::to_string(offset) + (stream ? ", streamed" : ""));
      // Source and plate get offsets of their own, so the three rows are usually misaligned
      // against each other. The two outputs share one, so both kernels meet the same boundary.
      Row<Pixel> s(width, Offset()), p(width, Offset()), o(width, offset), plain(width, offset);
      for (int x = 0; x < width; ++x) {
        p[x] = make_pixel(screen);
        // Equal pixels give source and plate the same dominance, a case that independent draws
        // would seldom produce.
        s[x] = Chance(0.3) ? p[x] : make_pixel(screen);
      }
      o.MarkTail();
      plain.MarkTail();
      const auto frame = make_frame(screen, stream);
      run(frame, rows(), s.data(), p.data(), o.data(), width);
      // When the parameter is kSse2 both runs use the same kernels; the comparison at the end
      // tells something new only for the other set.
      run(frame, equalize::RowKernelsFor(Isa::kSse2), s.data(), p.data(), plain.data(), width);
      int wrong = 0;
      // Stops after three wrong pixels to keep the output of a broken kernel readable; the
      // assertion below then ends the whole check.
      for (int x = 0; x < width && wrong < 3; ++x) {
        const Pixel want = model(frame, s[x], p[x]);
        if (!(o[x] == want)) {
          ++wrong;
          ADD_FAILURE() << "pixel " << x << ": " << ::testing::PrintToString(o[x]) << " instead of "
                        << ::testing::PrintToString(want) << "; source "
                        << ::testing::PrintToString(s[x]) << ", plate "
                        << ::testing::PrintToString(p[x]);
        }
      }
      ASSERT_EQ(wrong, 0);
      ASSERT_TRUE(o.TailMarked()) << "written past the row";
      // Bit for bit, but which of two NaNs a product or sum keeps is the compiler's choice.
      for (int x = 0; x < width; ++x) ASSERT_TRUE(o[x] == plain[x]) << "SSE2 differs at " << x;
    }
  }
};

TEST_P(RowsTest, Lift8MatchesThePerPixelArithmetic) {
  CheckLift<PF_Pixel8>(
      1500, [&](Screen screen) { return Pixel8(screen); },
      [&](Screen screen, bool stream) {
        // Peaks 0 and 1 are the edge of the normalisation. A plain draw from 0 to 255 would give
        // them in under 1% of rows; here about 75 of the 1500 get one.
        const auto peak = static_cast<A_u_char>(Chance(0.05) ? Uniform(0, 1) : Uniform(2, 255));
        return equalize::Lift8{screen, Byte(true), Byte(true), Byte(true), peak, stream};
      },
      [](const equalize::Lift8 &f, const equalize::RowKernels &kernels, const PF_Pixel8 *s,
         const PF_Pixel8 *p, PF_Pixel8 *o,
         int width) { kernels.Of<PF_Pixel8>().lift(s, p, o, width, f); },
      [](const equalize::Lift8 &f, const PF_Pixel8 &s, const PF_Pixel8 &p) {
        // Red, green, blue: Lifted reads the sample by these indices.
        const A_u_char sample[] = {f.red, f.green, f.blue};
        return Lifted<Depth8>(s, p, f.screen, f.peak, sample);
      });
}

TEST_P(RowsTest, Lift16MatchesThePerPixelArithmetic) {
  CheckLift<PF_Pixel16>(
      1500, [&](Screen screen) { return Pixel16(screen); },
      [&](Screen screen, bool stream) {
        // Reaches 65535, not 32768, because channels above full scale can push the dominance past
        // it.
        const auto peak = static_cast<A_u_short>(Chance(0.05) ? Uniform(0, 1) : Uniform(2, 65535));
        return equalize::Lift16{screen, Word(true), Word(true), Word(true), peak, stream};
      },
      [](const equalize::Lift16 &f, const equalize::RowKernels &kernels, const PF_Pixel16 *s,
         const PF_Pixel16 *p, PF_Pixel16 *o,
         int width) { kernels.Of<PF_Pixel16>().lift(s, p, o, width, f); },
      [](const equalize::Lift16 &f, const PF_Pixel16 &s, const PF_Pixel16 &p) {
        const A_u_short sample[] = {f.red, f.green, f.blue};
        return Lifted<Depth16>(s, p, f.screen, f.peak, sample);
      });
}

// Samples exact in single precision (as found in a plate) and locked ones
// that are not (0.1, -0.2, 1e300, NaN and the like).
TEST_P(RowsTest, LiftFloatMatchesThePerPixelArithmetic) {
  CheckLift<PF_PixelFloat>(
      1500, [&](Screen screen) { return PixelF(screen); },
      [&](Screen screen, bool stream) {
        // Zero and infinite peaks are drawn on purpose: 5% of rows get 0 and about 3% infinity.
        const float peak = Chance(0.05)   ? 0.0f
                           : Chance(0.03) ? std::numeric_limits<float>::infinity()
                                          : static_cast<float>(Real(0.01, 1.5));
        const bool single = Chance(0.5);
        const double odd[] = {
            0.1, -0.2, 1e300, -1e300, 0.7000000000000001, std::numeric_limits<double>::quiet_NaN()};
        double sample[3];
        for (double &c : sample) {
          // The flag passed to the kernel has to match the values: with single set, each component
          // is a float widened to double, which loses nothing.
          c = single ? static_cast<double>(Float(true)) : odd[Uniform(0, 5)];
          // NaN is kept out of the single case only; the list of odd values still supplies it to
          // the other one.
          if (single && std::isnan(c)) c = 0.5;
        }
        return equalize::LiftFloat{screen, peak, sample[0], sample[1], sample[2], single, stream};
      },
      [](const equalize::LiftFloat &f, const equalize::RowKernels &kernels, const PF_PixelFloat *s,
         const PF_PixelFloat *p, PF_PixelFloat *o,
         int width) { kernels.Of<PF_PixelFloat>().lift(s, p, o, width, f); },
      [](const equalize::LiftFloat &f, const PF_PixelFloat &s, const PF_PixelFloat &p) {
        const double sample[] = {f.red, f.green, f.blue};
        return Lifted<DepthFloat>(s, p, f.screen, static_cast<double>(f.peak), sample);
      });
}

// The first pass over several rows in turn: the peak and the climbing sample
// colour as a pixel-by-pixel scan finds them.
template <typename Pixel, typename Measure, typename Depth>
void ScanModel(const std::vector<std::vector<Pixel>> &rows, Screen screen, bool climb, Measure *m) {
  for (const auto &row : rows) {
    for (const Pixel &p : row) {
      const auto d = DominanceOf<Depth>(p, screen);
      // The comparison is strict and false for NaN, so neither a tie nor a NaN dominance replaces
      // the peak. Starting from 0, a negative dominance can't lower it either.
      if (d > m->peak) m->peak = d;
      // A pixel replaces the sample only when none of its colours is darker, so the result depends
      // on the order of the scan. From (10, 10, 10), the pixel (20, 9, 30) is refused and (10, 12,
      // 10) accepted. Equality counts, which lets a zero take over the sign of a later zero; a NaN
      // on either side refuses the pixel.
      if (climb && m->red <= p.red && m->green <= p.green && m->blue <= p.blue) {
        m->red = p.red;
        m->green = p.green;
        m->blue = p.blue;
      }
    }
  }
}

template <typename Measure>
bool SameMeasure(const Measure &a, const Measure &b) {
  // Compares bytes rather than values, so zeros of opposite sign differ.
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Plates that brighten slowly, so that the sample colour climbs often, with
// darker and equal pixels between.
TEST_P(RowsTest, MeasureMatchesAScanInOrder) {
  for (int n = 0; n < 400; ++n) {
    const Screen screen = AnyScreen();
    const bool climb = Chance(0.8);
    const int height = Uniform(1, 4), width = Width();
    SCOPED_TRACE("frame " + std::to_string(n) + ": " + std::to_string(width) + "x" +
                 std::to_string(height));
    std::vector<std::vector<PF_Pixel8>> p8(height);
    std::vector<std::vector<PF_Pixel16>> p16(height);
    std::vector<std::vector<PF_PixelFloat>> pf(height);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // Counts on across the rows, so the ramp continues from one row into the next instead of
        // starting over.
        const int step = y * width + x;
        PF_Pixel8 a = Pixel8(screen);
        PF_Pixel16 b = Pixel16(screen);
        PF_PixelFloat c = PixelF(screen);
        // Each channel climbs at its own rate: at step 600 the 8-bit pixel is (200, 255, 150),
        // green having stopped at 255. Once all three have stopped, at step 1020, the ramp yields
        // nothing but ties. The other half of the pixels stay random and interrupt the climb.
        if (Chance(0.5)) {  // a rising ramp
          a = {255, static_cast<uint8_t>(std::min(255, step / 3)),
               static_cast<uint8_t>(std::min(255, step / 2)),
               static_cast<uint8_t>(std::min(255, step / 4))};
          b = {32768, static_cast<uint16_t>(std::min(65535, step * 7)),
               static_cast<uint16_t>(std::min(65535, step * 11)),
               static_cast<uint16_t>(std::min(65535, step * 5))};
          c = {1.0f, step * 0.001f, step * 0.002f, step * 0.0015f};
        }
        // Repeats the pixel to the left; the first of a row has none, hence the test on x.
        if (x > 0 && Chance(0.1)) {  // ties
          a = p8[y].back();
          b = p16[y].back();
          c = pf[y].back();
        }
        p8[y].push_back(a);
        p16[y].push_back(b);
        pf[y].push_back(c);
      }
    }
    // The peak starts at 0 and the sample at the frame's first pixel, which exists because width
    // and height are at least 1. The model's copies are taken before the kernels run, so both
    // sides begin alike.
    equalize::Measure8 m8 = {0, p8[0][0].red, p8[0][0].green, p8[0][0].blue}, w8 = m8;
    equalize::Measure16 m16 = {0, p16[0][0].red, p16[0][0].green, p16[0][0].blue}, w16 = m16;
    equalize::MeasureFloat mf = {0.0f, pf[0][0].red, pf[0][0].green, pf[0][0].blue}, wf = mf;
    // One measure is carried through all rows, so a kernel must go on from the peak and colour it
    // is given and not start each row afresh.
    for (int y = 0; y < height; ++y) {
      rows().Of<PF_Pixel8>().measure(p8[y].data(), width, screen, climb, &m8);
      rows().Of<PF_Pixel16>().measure(p16[y].data(), width, screen, climb, &m16);
      rows().Of<PF_PixelFloat>().measure(pf[y].data(), width, screen, climb, &mf);
    }
    ScanModel<PF_Pixel8, equalize::Measure8, Depth8>(p8, screen, climb, &w8);
    ScanModel<PF_Pixel16, equalize::Measure16, Depth16>(p16, screen, climb, &w16);
    ScanModel<PF_PixelFloat, equalize::MeasureFloat, DepthFloat>(pf, screen, climb, &wf);
    ASSERT_TRUE(SameMeasure(m8, w8)) << int(m8.peak) << " " << int(m8.red) << " " << int(m8.green)
                                     << " " << int(m8.blue) << " instead of " << int(w8.peak) << " "
                                     << int(w8.red) << " " << int(w8.green) << " " << int(w8.blue);
    ASSERT_TRUE(SameMeasure(m16, w16))
        << m16.peak << " " << m16.red << " instead of " << w16.peak << " " << w16.red;
    ASSERT_TRUE(SameMeasure(mf, wf))
        << mf.peak << " " << mf.red << " instead of " << wf.peak << " " << wf.red;
  }
}

// Both sets are listed on every machine; the choice is made when the tests run, where SetUp skips
// a missing one and the report shows it.
INSTANTIATE_TEST_SUITE_P(Isas, RowsTest, ::testing::Values(Isa::kSse2, Isa::kAvx2),
                         [](const auto &info) { return IsaName(info.param); });

}  // namespace
