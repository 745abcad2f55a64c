// The detector's matrix product against a plain triple loop in double, over sizes that cross
// every block edge of the kernel (rows per tile, columns per panel, steps per pass).

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "../../toolkit/detector/matmul.hpp"

namespace velmori::testing {
namespace {

using velmori::toolkit::detail::matmul;
using velmori::toolkit::detail::MatrixRef;

struct ProductCase {
  const char* name;
  int m, n, k;
  bool transposed;
  bool bias;
};
class MatrixProduct : public ::testing::TestWithParam<ProductCase> {};

TEST_P(MatrixProduct, MatchesAPlainProduct) {
  const ProductCase& c = GetParam();
  cv::RNG random(7);
  // Operands with a stride wider than their width, as the attention heads' columns are.
  cv::Mat aWide(c.m, c.k + 3, CV_32F), bWide(c.transposed ? c.n : c.k, (c.transposed ? c.k : c.n) + 5, CV_32F);
  random.fill(aWide, cv::RNG::UNIFORM, -1, 1);
  if (!bWide.empty()) random.fill(bWide, cv::RNG::UNIFORM, -1, 1);
  cv::Mat bias(1, c.n, CV_32F);
  random.fill(bias, cv::RNG::UNIFORM, -1, 1);
  const cv::Mat a = aWide.colRange(0, c.k), b = bWide.colRange(0, c.transposed ? c.k : c.n);
  cv::Mat out(c.m, c.n + 2, CV_32F, cv::Scalar(99));  // the two columns past n stay untouched
  matmul(c.m, c.n, c.k, {a.ptr<float>(), static_cast<int>(a.step1())}, {b.ptr<float>(), static_cast<int>(b.step1())},
         c.transposed, c.bias ? bias.ptr<float>() : nullptr, out.ptr<float>(), static_cast<int>(out.step1()));
  double worst = 0;
  for (int r = 0; r < c.m; ++r)
    for (int j = 0; j < c.n; ++j) {
      double expected = c.bias ? bias.at<float>(j) : 0.0;
      for (int s = 0; s < c.k; ++s)
        expected += static_cast<double>(a.at<float>(r, s)) * (c.transposed ? b.at<float>(j, s) : b.at<float>(s, j));
      worst = std::max(worst, std::abs(expected - out.at<float>(r, j)));
      ASSERT_EQ(out.at<float>(r, c.n), 99.0f);
    }
  // Float sums of k products of values in [-1, 1]: a few units in the last place of sqrt(k).
  EXPECT_LT(worst, 1e-6 * std::max(1, c.k)) << c.m << "x" << c.n << "x" << c.k;
}

INSTANTIATE_TEST_SUITE_P(Detr, MatrixProduct,
                         ::testing::Values(ProductCase{"one_by_one", 1, 1, 1, false, false},
                                           ProductCase{"small_odd", 7, 5, 3, true, true},
                                           ProductCase{"one_tile", 6, 16, 256, false, true},
                                           ProductCase{"across_every_edge", 49, 33, 513, true, true},
                                           ProductCase{"rows_past_a_block", 97, 17, 40, false, false},
                                           ProductCase{"many_panels_few_rows", 100, 300, 64, true, true},
                                           ProductCase{"attention_shape", 60, 60, 32, true, false},
                                           ProductCase{"empty_depth", 3, 4, 0, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MatrixProduct, SameOnOneThreadAsOnMany) {
  cv::Mat a(130, 70, CV_32F), b(70, 90, CV_32F);
  cv::randu(a, -1, 1);
  cv::randu(b, -1, 1);
  const auto product = [&](int threads) {
    const int before = cv::getNumThreads();
    cv::setNumThreads(threads);
    cv::Mat out(130, 90, CV_32F);
    matmul(130, 90, 70, {a.ptr<float>(), 70}, {b.ptr<float>(), 90}, false, nullptr, out.ptr<float>(), 90);
    cv::setNumThreads(before);
    return out;
  };
  EXPECT_EQ(cv::norm(product(1), product(4), cv::NORM_INF), 0.0);
}

}  // namespace
}  // namespace velmori::testing
