// The OpenCV codecs module (see codecs.hpp): every format OpenCV's imgcodecs reads.

#include <exception>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "codecs.hpp"

namespace {

// When a decoder throws, OpenCV's imdecode writes the exception to std::cerr ("imdecode_(''):
// can't read data: ..." and a blank line) and returns an empty image; the toolkit then says why
// in one line of its own. This filter sits in front of std::cerr's buffer and keeps what a thread
// writes while it decodes here, for that line; what other threads write, and this one at other
// times, passes through unchanged. Its state is the thread's own, so threads never share it.
class QuietWhileDecoding : public std::streambuf {
 public:
  explicit QuietWhileDecoding(std::streambuf* next) : next(next) {}

  static thread_local bool decoding;
  static thread_local std::string kept;  // what this thread wrote while decoding

 protected:
  int overflow(int ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    if (!decoding) return next->sputc(traits_type::to_char_type(ch));
    keep(std::string(1, traits_type::to_char_type(ch)));
    return ch;
  }
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    if (!decoding) return next->sputn(text, count);
    keep(std::string(text, static_cast<std::size_t>(count)));
    return count;
  }
  int sync() override { return decoding ? 0 : next->pubsync(); }

 private:
  static void keep(const std::string& text) {
    if (kept.size() < 4096) kept += text.substr(0, 4096 - kept.size());
  }
  std::streambuf* next;
};

thread_local bool QuietWhileDecoding::decoding = false;
thread_local std::string QuietWhileDecoding::kept;

// The reason in an OpenCV error message: "... error: (-2:Unspecified error) Unexpected end of
// input stream in function 'readBlock'" gives "Unexpected end of input stream".
std::string reasonIn(const std::string& message) {
  const auto code = message.find("error: (");
  const auto start = code == std::string::npos ? code : message.find(") ", code);
  if (start == std::string::npos) return "";
  const auto end = message.find(" in function", start);
  return message.substr(start + 2, end == std::string::npos ? std::string::npos : end - start - 2);
}

// Put in place once, on the first decode, and never taken away: std::cerr may be written to
// until the very end of the process, after this module's statics are gone.
void quietOpenCvMessages() {
  static std::once_flag once;
  std::call_once(once, [] { std::cerr.rdbuf(new QuietWhileDecoding(std::cerr.rdbuf())); });
}

class Decoding {
 public:
  Decoding() {
    QuietWhileDecoding::kept.clear();
    QuietWhileDecoding::decoding = true;
  }
  ~Decoding() { QuietWhileDecoding::decoding = false; }
  Decoding(const Decoding&) = delete;
  Decoding& operator=(const Decoding&) = delete;
};

int decode(const unsigned char* data, std::size_t size, cv::Mat* image, std::string* error) {
  try {
    quietOpenCvMessages();
    const cv::Mat bytes(1, static_cast<int>(size), CV_8U, const_cast<unsigned char*>(data));
    {
      const Decoding quiet;
      *image = cv::imdecode(bytes, cv::IMREAD_COLOR);  // applies the EXIF orientation itself
    }
    if (!image->empty()) return kVelmoriDecoded;
    const std::string reason = reasonIn(QuietWhileDecoding::kept);
    *error = reason.empty() ? "the file does not decode (damaged, or a variant OpenCV cannot read)"
                            : "the file does not decode: " + reason;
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
