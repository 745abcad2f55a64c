// A deliberate data race through velmori's own code, for the thread job of scripts/test.sh: one
// thread writes the pixels of a cached field while another evaluates a linear concept that reads
// them in the library's kernel. Under ThreadSanitizer the job must report it (exit status 66);
// a job that ignores too much would let it pass. Not a test of the library: never run it
// anywhere else.

#include <atomic>
#include <iostream>
#include <thread>

#include <opencv2/core.hpp>

#include <velmori/dimensions.hpp>
#include <velmori/representation.hpp>
#include <velmori/space.hpp>

int main() {
  using velmori::core::Identifier;
  namespace rep = velmori::representation;
  velmori::core::Space space;
  space.setProgressLines(false);
  space.update(cv::Mat(64, 64, CV_8UC3, cv::Scalar(90, 120, 150)));
  space.addDimension(velmori::dimensions::bias);
  space.addDimension(velmori::dimensions::color);
  rep::Linear bright(rep::Attribute, {{Identifier("lightness"), 1.0f}, {Identifier("bias"), -0.2f}});
  space.addRepresentation(Identifier("bright"), &bright);
  cv::Mat lightness = space.field(Identifier("lightness")).mat;  // the cached field's own pixels

  std::atomic<bool> go{false};
  std::thread writer([&] {
    while (!go.load()) {
    }
    for (int r = 0; r < lightness.rows; ++r)
      for (int c = 0; c < lightness.cols; ++c) lightness.at<float>(r, c) = 0.25f;
  });
  go.store(true);
  const double sum = cv::sum(space.field(Identifier("bright")).mat)[0];
  writer.join();
  std::cout << "no race reported (sum " << sum << ")\n";
  return 0;
}
