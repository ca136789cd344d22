#include "fill.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace cleanplate {

namespace {

// The lighting's broad shape: per channel a quadratic in x and y, fitted by
// least squares to the known pixels (every other one in each direction).
// Filled areas follow its fall-off; the pull-push fill carries only what
// it misses.
constexpr int kTerms = 6;

void Terms(double u, double v, double *t) {
  t[0] = 1;
  t[1] = u;
  t[2] = v;
  t[3] = u * u;
  t[4] = u * v;
  t[5] = v * v;
}

// Solves a × x = b in place (Gaussian elimination with partial pivoting);
// false when a is singular.
bool Solve(double a[kTerms][kTerms], double *b) {
  for (int col = 0; col < kTerms; ++col) {
    int pivot = col;
    for (int r = col + 1; r < kTerms; ++r) {
      if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
    }
    if (std::fabs(a[pivot][col]) < 1e-12) return false;
    std::swap(a[pivot], a[col]);
    std::swap(b[pivot], b[col]);
    for (int r = col + 1; r < kTerms; ++r) {
      const double f = a[r][col] / a[col][col];
      for (int k = col; k < kTerms; ++k) a[r][k] -= f * a[col][k];
      b[r] -= f * b[col];
    }
  }
  for (int col = kTerms - 1; col >= 0; --col) {
    for (int k = col + 1; k < kTerms; ++k) b[col] -= a[col][k] * b[k];
    b[col] /= a[col][col];
  }
  return true;
}

// The pyramid's levels below this one are never held whole.
constexpr int kStreamedLevels = 4;

// Rows of one level: the whole level, or a ring of the latest rows that
// grows when a row still needed would be overwritten.
struct Rows {
  int width = 0, cap = 0;
  int next = 0;    // rows written so far
  int oldest = 0;  // the rows below are no longer needed
  std::vector<float> rgb;
  std::vector<uint8_t> weight;  // 0 or 1 at every level

  void Reset(int w, int rows) {
    width = w;
    cap = std::max(1, rows);
    next = oldest = 0;
    rgb.assign(static_cast<std::size_t>(cap) * w * 3, 0.0f);
    weight.assign(static_cast<std::size_t>(cap) * w, 0);
  }
  float *Rgb(int y) { return rgb.data() + static_cast<std::size_t>(y % cap) * width * 3; }
  uint8_t *Weight(int y) { return weight.data() + static_cast<std::size_t>(y % cap) * width; }
  // Room for row `next`.
  void MakeRoom() {
    if (next - oldest < cap) return;
    Rows grown;
    grown.Reset(width, cap + 2);
    for (int y = oldest; y < next; ++y) {
      std::memcpy(grown.Rgb(y), Rgb(y), sizeof(float) * width * 3);
      std::memcpy(grown.Weight(y), Weight(y), width);
    }
    grown.next = next;
    grown.oldest = oldest;
    *this = std::move(grown);
  }
};

// Where a finer row's pixels read the coarser level: for each pixel the two
// columns and the weight between them (bilinear, centres aligned).
struct Across {
  std::vector<int> x0, x1;
  std::vector<float> t;
};

Across AcrossOf(int w, int coarse_w) {
  Across a;
  for (int x = 0; x < w; ++x) {
    const float cx = std::clamp((x + 0.5f) / 2.0f - 0.5f, 0.0f, float(coarse_w - 1));
    const int x0 = static_cast<int>(cx);
    a.x0.push_back(x0);
    a.x1.push_back(std::min(x0 + 1, coarse_w - 1));
    a.t.push_back(cx - float(x0));
  }
  return a;
}

// The coarser rows a finer row y reads and the weight between them.
struct Down {
  int y0, y1;
  float t;
};

Down DownOf(int y, int coarse_h) {
  const float cy = std::clamp((y + 0.5f) / 2.0f - 0.5f, 0.0f, float(coarse_h - 1));
  const int y0 = static_cast<int>(cy);
  return {y0, std::min(y0 + 1, coarse_h - 1), cy - float(y0)};
}

// The bilinear value of channel c between two coarser rows.
inline float Up(const float *c0, const float *c1, const Across &a, int x, float ty, int c) {
  const int x0 = a.x0[static_cast<std::size_t>(x)] * 3 + c;
  const int x1 = a.x1[static_cast<std::size_t>(x)] * 3 + c;
  const float tx = a.t[static_cast<std::size_t>(x)];
  return (1 - ty) * ((1 - tx) * c0[x0] + tx * c0[x1]) + ty * ((1 - tx) * c1[x0] + tx * c1[x1]);
}

// Push: a pixel without weight takes the coarser level's value there.
void PushRow(float *rgb, const uint8_t *weight, int w, const float *c0, const float *c1,
             const Across &a, float ty) {
  for (int x = 0; x < w; ++x) {
    if (weight[x]) continue;
    // As the weighted blend with the pixel's own (0 at weight 0) value.
    for (int c = 0; c < 3; ++c) rgb[x * 3 + c] = 0.0f + Up(c0, c1, a, x, ty, c);
  }
}

// Pull: each coarser pixel the mean of its weighted four, its weight 1 if
// any had weight. Sums in the order the four come in, row by row.
struct Pulling {
  std::vector<float> sum, count;
  void Reset(int coarse_w) {
    sum.assign(static_cast<std::size_t>(coarse_w) * 3, 0.0f);
    count.assign(static_cast<std::size_t>(coarse_w), 0.0f);
  }
  void Add(const float *rgb, const uint8_t *weight, int w) {
    for (int x = 0; x < w; ++x) {
      if (!weight[x]) continue;
      const int j = x / 2;
      count[static_cast<std::size_t>(j)] += 1.0f;
      for (int c = 0; c < 3; ++c) sum[static_cast<std::size_t>(j) * 3 + c] += rgb[x * 3 + c];
    }
  }
  void Mean(float *rgb, uint8_t *weight) const {
    for (std::size_t j = 0; j < count.size(); ++j) {
      const float n = count[j];
      weight[j] = n > 0.0f;
      for (int c = 0; c < 3; ++c) rgb[j * 3 + c] = n > 0.0f ? sum[j * 3 + c] / n : sum[j * 3 + c];
    }
  }
};

}  // namespace

struct Fill::State {
  State(int width, int height, const uint8_t *k, bool f)
      : w(width), h(height), known(k), follow(f) {}
  int w, h;
  const uint8_t *known;
  bool follow;

  // The trend: what Measure gathers, then the fit.
  int measured_rows = 0;
  std::size_t seen = 0;
  double ata[kTerms][kTerms] = {};
  double atb[3][kTerms] = {};
  float least[3], most[3];
  bool fitted = false, trend = false;
  double coef[3][kTerms] = {};
  std::vector<double> u, uu;  // the terms of x

  // The pyramid: sizes of every level, the streamed ones (0 to first_held - 1)
  // as rings, the held ones whole.
  std::vector<int> lw, lh;
  int top = 0, first_held = 0;
  std::vector<Rows> pulled;      // streamed levels
  std::vector<Rows> pushed;      // streamed levels from 1
  std::vector<Pulling> pulling;  // [l]: level l being made from l - 1, up to first_held
  std::vector<Rows> held;        // levels first_held to top, whole
  std::vector<Across> across;    // [l]: level l reading level l + 1
  bool keep = false;             // Finish: rows kept for the push
  std::vector<float> row, trend_row;

  // The trend of row y, at the pixels `only` marks (all without it). The
  // terms of x are the same on every row, those of y along a row.
  void TrendRow(int y, float *t, const uint8_t *only) const {
    const double sy = 2.0 / std::max(1, h);
    const double v = (y + 0.5) * sy - 1, vv = v * v;
    double first[3], of_v[3], of_vv[3];
    for (int c = 0; c < 3; ++c) {
      first[c] = 0.0 + coef[c][0] * 1.0;
      of_v[c] = coef[c][2] * v;
      of_vv[c] = coef[c][5] * vv;
    }
    for (int x = 0; x < w; ++x) {
      if (only && !only[x]) continue;
      const double ux = u[static_cast<std::size_t>(x)], uux = uu[static_cast<std::size_t>(x)];
      const double uv = ux * v;
      for (int c = 0; c < 3; ++c) {
        // As the sum of the six terms in their order.
        const double sum =
            ((((first[c] + coef[c][1] * ux) + of_v[c]) + coef[c][3] * uux) + coef[c][4] * uv) +
            of_vv[c];
        t[x * 3 + c] = static_cast<float>(sum);
      }
    }
  }

  // Once the rows are measured: the fit, and room for the held levels
  // (measuring needs none of them).
  void Begin() {
    if (fitted) return;
    fitted = true;
    for (int l = first_held; l <= top; ++l) {
      held.emplace_back();
      held.back().Reset(lw[static_cast<std::size_t>(l)], lh[static_cast<std::size_t>(l)]);
    }
    Fit();
  }

  void Fit() {
    // A fit over a small part of the frame says little about the rest.
    constexpr double kLeastShareForTrend = 0.2;
    const std::size_t pixels = static_cast<std::size_t>(w) * h;
    if (!follow || seen < kLeastShareForTrend * static_cast<double>(pixels)) return;
    for (int c = 0; c < 3; ++c) {
      double a[kTerms][kTerms];
      std::copy(&ata[0][0], &ata[0][0] + kTerms * kTerms, &a[0][0]);
      std::copy(atb[c], atb[c] + kTerms, coef[c]);
      if (!Solve(a, coef[c])) return;
    }
    trend = true;
    const double sx = 2.0 / std::max(1, w);
    for (int x = 0; x < w; ++x) {
      u.push_back((x + 0.5) * sx - 1);
      uu.push_back(u.back() * u.back());
    }
  }

  // Row `pulled[l].next` is written: on to the coarser level.
  void Done(int l) {
    Rows &rows = pulled[static_cast<std::size_t>(l)];
    const int y = rows.next++;
    if (!keep) rows.oldest = rows.next;
    const int up = l + 1;
    if (up > top || (keep && up >= first_held)) return;
    Pulling &p = pulling[static_cast<std::size_t>(up)];
    if (y % 2 == 0) p.Reset(lw[static_cast<std::size_t>(up)]);
    p.Add(rows.Rgb(y), rows.Weight(y), lw[static_cast<std::size_t>(l)]);
    if (y % 2 == 0 && y + 1 < lh[static_cast<std::size_t>(l)]) return;
    if (up == first_held) {
      Rows &level = held.front();
      p.Mean(level.Rgb(y / 2), level.Weight(y / 2));
      return;
    }
    Rows &coarse = pulled[static_cast<std::size_t>(up)];
    coarse.MakeRoom();
    p.Mean(coarse.Rgb(coarse.next), coarse.Weight(coarse.next));
    Done(up);
  }

  // Level 0's next row from the values: without its trend, 0 where not known.
  void Level0(const float *rgb) {
    Rows &rows = pulled.front();
    rows.MakeRoom();
    const int y = rows.next;
    float *t = trend_row.data();
    const uint8_t *k = known + static_cast<std::size_t>(y) * w;
    // Finishing, the trend is added back everywhere; pulling, only the known pixels need it.
    if (trend) TrendRow(y, t, keep ? nullptr : k);
    float *out = rows.Rgb(y);
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        const float v = trend ? rgb[x * 3 + c] - t[x * 3 + c] : rgb[x * 3 + c];
        out[x * 3 + c] = k[x] ? v : 0.0f;
      }
    }
    std::memcpy(rows.Weight(y), k, static_cast<std::size_t>(w));
    Done(0);
  }

  void EnsurePulled(int l, int y, RowSource &source) {
    while (pulled[static_cast<std::size_t>(l)].next <= y) {
      source.Next(row.data());
      Level0(row.data());
    }
  }

  // The coarser rows for finer row y at level l, pushed.
  std::pair<const float *, const float *> Coarse(int l, const Down &d, RowSource &source) {
    const int up = l + 1;
    if (up >= first_held) {
      Rows &level = held[static_cast<std::size_t>(up - first_held)];
      return {level.Rgb(d.y0), level.Rgb(d.y1)};
    }
    Pushed(up, d.y1, source);
    Rows &rows = pushed[static_cast<std::size_t>(up)];
    rows.oldest = d.y0;
    return {rows.Rgb(d.y0), rows.Rgb(d.y1)};
  }

  // Row y of streamed level l >= 1, pushed.
  void Pushed(int l, int y, RowSource &source) {
    Rows &rows = pushed[static_cast<std::size_t>(l)];
    while (rows.next <= y) {
      const int k = rows.next;
      EnsurePulled(l, k, source);
      const Down d = DownOf(k, lh[static_cast<std::size_t>(l) + 1]);
      const auto coarse = Coarse(l, d, source);
      Rows &fine = pulled[static_cast<std::size_t>(l)];
      rows.MakeRoom();
      const std::size_t n = static_cast<std::size_t>(lw[static_cast<std::size_t>(l)]);
      std::memcpy(rows.Rgb(k), fine.Rgb(k), n * 3 * sizeof(float));
      std::memcpy(rows.Weight(k), fine.Weight(k), n);
      PushRow(rows.Rgb(k), rows.Weight(k), static_cast<int>(n), coarse.first, coarse.second,
              across[static_cast<std::size_t>(l)], d.t);
      ++rows.next;
      fine.oldest = k + 1;
    }
  }

  // The held levels: pulled up to the top, then pushed back down to the first held.
  void Spread() {
    for (int l = first_held + 1; l <= top; ++l) {
      Rows &fine = held[static_cast<std::size_t>(l - 1 - first_held)];
      Rows &coarse = held[static_cast<std::size_t>(l - first_held)];
      Pulling p;
      const int fh = lh[static_cast<std::size_t>(l) - 1];
      for (int y = 0; y < fh; ++y) {
        if (y % 2 == 0) p.Reset(lw[static_cast<std::size_t>(l)]);
        p.Add(fine.Rgb(y), fine.Weight(y), lw[static_cast<std::size_t>(l) - 1]);
        if (y % 2 == 0 && y + 1 < fh) continue;
        p.Mean(coarse.Rgb(y / 2), coarse.Weight(y / 2));
      }
    }
    for (int l = top - 1; l >= first_held; --l) {
      Rows &fine = held[static_cast<std::size_t>(l - first_held)];
      Rows &coarse = held[static_cast<std::size_t>(l + 1 - first_held)];
      for (int y = 0; y < lh[static_cast<std::size_t>(l)]; ++y) {
        const Down d = DownOf(y, lh[static_cast<std::size_t>(l) + 1]);
        PushRow(fine.Rgb(y), fine.Weight(y), lw[static_cast<std::size_t>(l)], coarse.Rgb(d.y0),
                coarse.Rgb(d.y1), across[static_cast<std::size_t>(l)], d.t);
      }
    }
  }
};

Fill::Fill(int width, int height, const uint8_t *known, bool follow_trend)
    : state_(std::make_unique<State>(width, height, known, follow_trend)) {
  State &s = *state_;
  for (int c = 0; c < 3; ++c) {
    s.least[c] = std::numeric_limits<float>::infinity();
    s.most[c] = -std::numeric_limits<float>::infinity();
  }
  s.lw.push_back(width);
  s.lh.push_back(height);
  while (s.lw.back() > 1 || s.lh.back() > 1) {
    s.lw.push_back((s.lw.back() + 1) / 2);
    s.lh.push_back((s.lh.back() + 1) / 2);
  }
  s.top = static_cast<int>(s.lw.size()) - 1;
  s.first_held = std::max(1, std::min(kStreamedLevels, s.top));
  s.pulled.resize(static_cast<std::size_t>(s.first_held));
  s.pushed.resize(static_cast<std::size_t>(s.first_held));
  s.pulling.resize(static_cast<std::size_t>(s.first_held) + 1);
  for (int l = 0; l < s.top; ++l)
    s.across.push_back(
        AcrossOf(s.lw[static_cast<std::size_t>(l)], s.lw[static_cast<std::size_t>(l) + 1]));
  for (int l = 0; l < s.first_held; ++l)
    s.pulled[static_cast<std::size_t>(l)].Reset(s.lw[static_cast<std::size_t>(l)], 2);
  s.row.resize(static_cast<std::size_t>(width) * 3);
  s.trend_row.resize(s.row.size());
}

Fill::~Fill() = default;

void Fill::Measure(const float *rgb) {
  State &s = *state_;
  const int y = s.measured_rows++;
  const uint8_t *k = s.known + static_cast<std::size_t>(y) * s.w;
  const double sx = 2.0 / std::max(1, s.w), sy = 2.0 / std::max(1, s.h);
  double t[kTerms];
  for (int x = 0; x < s.w; ++x) {
    if (!k[x]) continue;
    ++s.seen;
    for (int c = 0; c < 3; ++c) {
      s.least[c] = std::min(s.least[c], rgb[x * 3 + c]);
      s.most[c] = std::max(s.most[c], rgb[x * 3 + c]);
    }
    if (y % 2 || x % 2) continue;
    Terms((x + 0.5) * sx - 1, (y + 0.5) * sy - 1, t);
    for (int r = 0; r < kTerms; ++r) {
      for (int j = 0; j < kTerms; ++j) s.ata[r][j] += t[r] * t[j];
      for (int c = 0; c < 3; ++c) s.atb[c][r] += t[r] * rgb[x * 3 + c];
    }
  }
}

void Fill::Pull(const float *rgb) {
  State &s = *state_;
  s.Begin();
  if (s.top == 0) return;
  s.Level0(rgb);
  if (s.pulled.front().next == s.h) s.Spread();
}

void Fill::Finish(RowSource &rows, const RowSink &out) {
  State &s = *state_;
  s.Begin();
  s.keep = true;
  for (int l = 0; l < s.first_held; ++l) {
    // Room for the rows a level runs ahead of its push, as measured (grown when short).
    const int ahead = (1 << (s.first_held - l)) + 2;
    s.pulled[static_cast<std::size_t>(l)].Reset(s.lw[static_cast<std::size_t>(l)], ahead);
    s.pushed[static_cast<std::size_t>(l)].Reset(s.lw[static_cast<std::size_t>(l)], 3);
  }
  std::vector<float> done(static_cast<std::size_t>(s.w) * 3), done_trend(done.size());
  for (int y = 0; y < s.h; ++y) {
    s.EnsurePulled(0, y, rows);
    std::pair<const float *, const float *> coarse{nullptr, nullptr};
    Down d{0, 0, 0.0f};
    if (s.top > 0) {
      d = DownOf(y, s.lh[1]);
      coarse = s.Coarse(0, d, rows);
    }
    Rows &level0 = s.pulled.front();
    const float *r = level0.Rgb(y);
    // The trend again rather than a ring of it.
    const float *t = done_trend.data();
    if (s.trend) s.TrendRow(y, done_trend.data(), nullptr);
    const uint8_t *k = s.known + static_cast<std::size_t>(y) * s.w;
    for (int x = 0; x < s.w; ++x) {
      for (int c = 0; c < 3; ++c) {
        float v = r[x * 3 + c];
        if (!k[x] && s.top > 0) v = 0.0f + Up(coarse.first, coarse.second, s.across[0], x, d.t, c);
        if (s.trend) {
          v += t[x * 3 + c];
          // Far from any seen screen a fit may overshoot: the fill stays
          // within the light that was seen.
          if (!k[x]) v = std::clamp(v, s.least[c], s.most[c]);
        }
        done[static_cast<std::size_t>(x) * 3 + c] = v;
      }
    }
    level0.oldest = y + 1;
    out(y, done.data());
  }
}

}  // namespace cleanplate
