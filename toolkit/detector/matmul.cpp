#include "matmul.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>

// B is packed into panels of 16 columns, K x 16 floats each, so that the inner loop reads it
// contiguously; a tile of R rows x 16 columns of C stays in registers over a pass of up to
// kDepth steps of K. The kernel is one template over the vector width W: 8 (AVX2, R = 6: 12
// accumulators of 16 registers) or 4 (the x86-64 baseline, R = 3).

namespace velmori::toolkit::detail {

namespace {

constexpr int kPanel = 16;           // columns of B in one packed panel
constexpr int kDepth = 256;          // steps of K per pass: a panel's part stays in L1
constexpr int kRowBlock = 48;        // rows of C per task (a multiple of both R)
constexpr int kPanelsPerBlock = 16;  // panels per task: 256 columns, 256 KB of B per pass at most

#define VELMORI_MATMUL_INLINE inline __attribute__((always_inline))

// Rows [row0, row0 + rows) x panels [panel0, panel1) of C, every pass over K.
struct Block {
  int row0, rows, panel0, panel1;
};

struct Problem {
  int m, n, k;
  MatrixRef a;
  const float* packed;  // panels of B, K x 16 floats each
  const float* bias;
  float* c;
  int cStride;
};

// One R x 16 tile of A(rows) B(panel) over `depth` steps, into `out` (R x 16).
template <int W, int R>
VELMORI_MATMUL_INLINE void tile(const float* const (&rowsOfA)[R], const float* panel, int depth, float* out) {
  typedef float V __attribute__((vector_size(4 * W)));
  constexpr int kVectors = kPanel / W;
  V acc[R][kVectors];
  for (int r = 0; r < R; ++r)
    for (int v = 0; v < kVectors; ++v) acc[r][v] = V{};
  for (int step = 0; step < depth; ++step) {
    V b[kVectors];
    for (int v = 0; v < kVectors; ++v) std::memcpy(&b[v], panel + step * kPanel + v * W, sizeof(V));
    for (int r = 0; r < R; ++r) {
      const V a = V{} + rowsOfA[r][step];
      for (int v = 0; v < kVectors; ++v) acc[r][v] += a * b[v];
    }
  }
  for (int r = 0; r < R; ++r)
    for (int v = 0; v < kVectors; ++v) std::memcpy(out + r * kPanel + v * W, &acc[r][v], sizeof(V));
}

// Adds a finished tile into C: the first pass over K starts from the bias (or zero).
VELMORI_MATMUL_INLINE void store(const Problem& p, const float* out, int row, int rows, int col, bool first) {
  const int cols = std::min(kPanel, p.n - col);
  for (int r = 0; r < rows; ++r) {
    float* dst = p.c + static_cast<std::size_t>(row + r) * p.cStride + col;
    const float* src = out + r * kPanel;
    for (int j = 0; j < cols; ++j) {
      const float start = first ? (p.bias ? p.bias[col + j] : 0.0f) : dst[j];
      dst[j] = start + src[j];
    }
  }
}

template <int W, int R>
VELMORI_MATMUL_INLINE void computeBlock(const Problem& p, const Block& block) {
  float out[R * kPanel];
  for (int k0 = 0; k0 < p.k; k0 += kDepth) {
    const int depth = std::min(kDepth, p.k - k0);
    for (int panel = block.panel0; panel < block.panel1; ++panel) {
      const float* packed =
          p.packed + static_cast<std::size_t>(panel) * p.k * kPanel + static_cast<std::size_t>(k0) * kPanel;
      for (int row = block.row0; row < block.row0 + block.rows; row += R) {
        const int rows = std::min(R, block.row0 + block.rows - row);
        // Rows past the end repeat the last one; their results are not stored.
        const float* rowsOfA[R];
        for (int r = 0; r < R; ++r)
          rowsOfA[r] = p.a.data + static_cast<std::size_t>(row + std::min(r, rows - 1)) * p.a.stride + k0;
        tile<W, R>(rowsOfA, packed, depth, out);
        store(p, out, row, rows, panel * kPanel, k0 == 0);
      }
    }
  }
}

__attribute__((target("avx2,fma"))) void computeBlockAvx2(const Problem& p, const Block& block) {
  computeBlock<8, 6>(p, block);
}

void computeBlockBaseline(const Problem& p, const Block& block) { computeBlock<4, 3>(p, block); }

using BlockFunction = void (*)(const Problem&, const Block&);

BlockFunction chooseBlockFunction() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return computeBlockAvx2;
  return computeBlockBaseline;
}

}  // namespace

// Panel p holds B's columns 16p..16p+15 for every row of K, zeros past column n.
PackedMatrix pack(int n, int k, MatrixRef b, bool transposed) {
  PackedMatrix packed{n, k, {}};
  const int panels = (n + kPanel - 1) / kPanel;
  packed.panels.assign(static_cast<std::size_t>(panels) * k * kPanel, 0.0f);
  cv::parallel_for_(cv::Range(0, panels), [&](const cv::Range& range) {
    for (int panel = range.start; panel < range.end; ++panel) {
      float* out = packed.panels.data() + static_cast<std::size_t>(panel) * k * kPanel;
      const int cols = std::min(kPanel, n - panel * kPanel);
      for (int j = 0; j < cols; ++j) {
        const int col = panel * kPanel + j;
        for (int step = 0; step < k; ++step)
          out[step * kPanel + j] = transposed ? b.data[static_cast<std::size_t>(col) * b.stride + step]
                                              : b.data[static_cast<std::size_t>(step) * b.stride + col];
      }
    }
  });
  return packed;
}

void matmul(int m, MatrixRef a, const PackedMatrix& b, const float* bias, float* c, int cStride) {
  const int n = b.n, k = b.k;
  if (m <= 0 || n <= 0) return;
  static const BlockFunction computeBlockFor = chooseBlockFunction();
  if (k <= 0) {
    for (int r = 0; r < m; ++r)
      for (int j = 0; j < n; ++j) c[static_cast<std::size_t>(r) * cStride + j] = bias ? bias[j] : 0.0f;
    return;
  }
  const Problem problem{m, n, k, a, b.panels.data(), bias, c, cStride};
  const int panels = (n + kPanel - 1) / kPanel;
  const int rowBlocks = (m + kRowBlock - 1) / kRowBlock;
  // Few rows (the decoder's 100 queries): a panel per task, so that every thread has work.
  const int panelsPerBlock = rowBlocks * panels < 4 * cv::getNumThreads() * kPanelsPerBlock ? 1 : kPanelsPerBlock;
  const int panelBlocks = (panels + panelsPerBlock - 1) / panelsPerBlock;
  cv::parallel_for_(cv::Range(0, rowBlocks * panelBlocks), [&](const cv::Range& range) {
    for (int task = range.start; task < range.end; ++task) {
      const int row0 = (task / panelBlocks) * kRowBlock;
      const int panel0 = (task % panelBlocks) * panelsPerBlock;
      const Block block{row0, std::min(kRowBlock, m - row0), panel0, std::min(panels, panel0 + panelsPerBlock)};
      computeBlockFor(problem, block);
    }
  });
}

void matmul(int m, int n, int k, MatrixRef a, MatrixRef b, bool bTransposed, const float* bias, float* c, int cStride) {
  if (m <= 0 || n <= 0) return;
  matmul(m, a, pack(n, k, b, bTransposed), bias, c, cStride);
}

}  // namespace velmori::toolkit::detail
