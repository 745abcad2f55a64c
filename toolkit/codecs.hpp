#pragma once
// Internal (never installed): the interface of the two codec modules, plug-ins the toolkit opens
// with dlopen when it first needs them, so that a program starts without them.
//
// - velmori/velmori-toolkit-codecs.so reads JPEG and PNG with libjpeg and libpng, as OpenCV's
//   imdecode does (same libraries, same settings), and writes PNG. It loads in a millisecond.
// - velmori/velmori-toolkit-opencv-codecs.so reads everything else with OpenCV's imgcodecs,
//   which pulls in well over a hundred shared libraries (GDAL and the rest): loading them costs
//   a sixth of a second of CPU, more than a few photos take to process.
//
// The functions catch everything; errors come back as text.

#include <cstddef>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

extern "C" {

enum VelmoriDecoded { kVelmoriDecoded = 0, kVelmoriFailed = 1, kVelmoriNotHandled = 2 };

struct VelmoriCodecs {
  /// Decodes an image file in memory to 8-bit BGR. Returns a VelmoriDecoded value;
  /// kVelmoriNotHandled leaves the file to the other module. The OpenCV module applies the EXIF
  /// orientation; the libjpeg/libpng module does not (the toolkit does, from the header).
  /// `error` says why a file failed; for a decoded one it is empty, or says what the decoder could
  /// not read and made up (a JPEG cut short: "Premature end of JPEG file").
  int (*decode)(const unsigned char* data, std::size_t size, cv::Mat* image, std::string* error);
  /// Encodes an 8-bit BGR (or grey) image as PNG; null in a module that does not write.
  bool (*encodePng)(const cv::Mat* image, std::vector<unsigned char>* png, std::string* error);
};

/// Each module's one entry point.
const VelmoriCodecs* velmori_toolkit_codecs();
}

/// The modules' file names, beside the toolkit library in a folder of their own.
#define VELMORI_CODECS_MODULE "velmori/velmori-toolkit-codecs.so"
#define VELMORI_OPENCV_CODECS_MODULE "velmori/velmori-toolkit-opencv-codecs.so"
