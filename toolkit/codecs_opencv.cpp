// The OpenCV codecs module (see codecs.hpp): every format OpenCV's imgcodecs reads.

#include <exception>

#include <opencv2/imgcodecs.hpp>

#include "codecs.hpp"

namespace {

int decode(const unsigned char* data, std::size_t size, cv::Mat* image, std::string* error) {
  try {
    const cv::Mat bytes(1, static_cast<int>(size), CV_8U, const_cast<unsigned char*>(data));
    *image = cv::imdecode(bytes, cv::IMREAD_COLOR);  // applies the EXIF orientation itself
    if (!image->empty()) return kVelmoriDecoded;
    *error = "the file does not decode (damaged, or a variant OpenCV cannot read)";
  } catch (const cv::Exception& e) {
    *error = "OpenCV: " + e.err;
  } catch (const std::exception& e) {
    *error = e.what();
  }
  return kVelmoriFailed;
}

const VelmoriCodecs codecs{decode, nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) const VelmoriCodecs* velmori_toolkit_codecs() { return &codecs; }
