// The JPEG and PNG codecs module (see codecs.hpp): libjpeg and libpng called with the settings
// OpenCV's imdecode(IMREAD_COLOR) uses, so the pixels are the same, and a fast PNG writer.
//
// Both libraries report errors by longjmp. The functions that call them (decodeJpeg, readPng,
// writePng) therefore keep no local object with a destructor: whatever must be freed lives in
// their caller's frame.

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <exception>

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <zlib.h>

#include "codecs.hpp"

namespace {

// The size of the message buffers in decode and encodePng. The functions below receive only a
// pointer, so each buffer handed to them must be this long.
constexpr std::size_t kMessage = 256;

// ---------------------------------------------------------------- JPEG

struct JpegErrors {
  jpeg_error_mgr manager;  // first: libjpeg hands back a pointer to it
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  char damage[JMSG_LENGTH_MAX];  // the first warning about the data, if any
};

[[noreturn]] void jpegFail(j_common_ptr info) {
  // The cast is valid because info->err points to the manager, the first member of JpegErrors.
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  (*info->err->format_message)(info, errors->message);
  // libjpeg requires that its error handler does not return; the jump lands in decodeJpeg's
  // setjmp.
  std::longjmp(errors->jump, 1);
}

// Nothing is printed. A warning about the data ("Premature end of JPEG file", "Corrupt JPEG
// data: ...") means libjpeg made up the pixels it could not read: the first one is kept to tell
// the caller. Warnings about the header's version or colour transform say nothing of the pixels.
void jpegMessage(j_common_ptr info, int level) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  const int code = info->err->msg_code;
  if (level >= 0 || code == JWRN_JFIF_MAJOR || code == JWRN_ADOBE_XFORM) return;
  if (errors->damage[0] == '\0') (*info->err->format_message)(info, errors->damage);
  ++info->err->num_warnings;
}

int decodeJpeg(const unsigned char* data, std::size_t size, cv::Mat* image, char* message, char* damage) {
  jpeg_decompress_struct info;
  JpegErrors errors;
  errors.damage[0] = '\0';
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpegFail;
  errors.manager.emit_message = jpegMessage;
  if (setjmp(errors.jump)) {
    std::snprintf(message, kMessage, "%s", errors.message);
    jpeg_destroy_decompress(&info);
    return kVelmoriFailed;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
  jpeg_read_header(&info, TRUE);
  if (info.num_components == 4) {  // CMYK: OpenCV converts it with code of its own
    jpeg_destroy_decompress(&info);
    return kVelmoriNotHandled;
  }
  info.out_color_space = JCS_EXT_BGR;  // grey is expanded too
  jpeg_start_decompress(&info);
  try {
    image->create(static_cast<int>(info.output_height), static_cast<int>(info.output_width), CV_8UC3);
  } catch (...) {
    jpeg_destroy_decompress(&info);
    throw;
  }
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = image->ptr<unsigned char>(static_cast<int>(info.output_scanline));
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  std::snprintf(damage, kMessage, "%s", errors.damage);
  return kVelmoriDecoded;
}

// ---------------------------------------------------------------- PNG

struct PngInput {
  const unsigned char* data;
  std::size_t size;
  std::size_t at;
};

void pngRead(png_structp png, png_bytep out, png_size_t count) {
  auto* input = static_cast<PngInput*>(png_get_io_ptr(png));
  // `at` never passes `size`, so the subtraction cannot wrap. With 100 bytes, 90 of them read, a
  // request for 16 exceeds the 10 left and ends the decoding; png_error does not return.
  if (count > input->size - input->at) png_error(png, "the file is cut short");
  std::memcpy(out, input->data + input->at, count);
  input->at += count;
}

[[noreturn]] void pngFail(png_structp png, png_const_charp text) {
  // The error pointer is the message buffer that was given to libpng when the struct was created.
  std::snprintf(static_cast<char*>(png_get_error_ptr(png)), kMessage, "%s", text);
  png_longjmp(png, 1);
}

void pngQuiet(png_structp, png_const_charp) {}

// The transforms of OpenCV's PNG decoder for an 8-bit colour result; `rows` comes from the caller.
int readPng(png_structp png, png_infop info, PngInput* input, cv::Mat* image, std::vector<png_bytep>* rows) {
  if (setjmp(png_jmpbuf(png))) return kVelmoriFailed;
  png_set_read_fn(png, input, pngRead);
  png_read_info(png, info);
  const int depth = png_get_bit_depth(png, info), colour = png_get_color_type(png, info);
  const auto width = png_get_image_width(png, info), height = png_get_image_height(png, info);
  if (depth > 8) png_set_strip_16(png);
  png_set_strip_alpha(png);
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if ((colour & PNG_COLOR_MASK_COLOR) == 0 && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (colour & PNG_COLOR_MASK_COLOR) png_set_bgr(png);
  else png_set_gray_to_rgb(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  image->create(static_cast<int>(height), static_cast<int>(width), CV_8UC3);
  rows->resize(height);
  for (png_uint_32 y = 0; y < height; ++y) (*rows)[y] = image->ptr<unsigned char>(static_cast<int>(y));
  png_read_image(png, rows->data());
  png_read_end(png, nullptr);
  return kVelmoriDecoded;
}

int decodePng(const unsigned char* data, std::size_t size, cv::Mat* image, char* message) {
  // The input state and row list live here, out of the jump's way, so their destructors run
  // normally after an error in readPng.
  PngInput input{data, size, 0};
  std::vector<png_bytep> rows;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, message, pngFail, pngQuiet);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    std::snprintf(message, kMessage, "out of memory");
    return kVelmoriFailed;
  }
  int result = kVelmoriFailed;
  try {
    // Errors of libpng come back as a result, but allocating the image or the row list can throw;
    // the handler frees the structs for that case.
    result = readPng(png, info, &input, image, &rows);
  } catch (...) {
    png_destroy_read_struct(&png, &info, nullptr);
    throw;
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return result;
}

void pngAppend(png_structp png, png_bytep bytes, png_size_t count) {
  auto* out = static_cast<std::vector<unsigned char>*>(png_get_io_ptr(png));
  // Appends to what the vector already holds; nothing here clears it first.
  out->insert(out->end(), bytes, bytes + count);
}

void pngFlush(png_structp) {}

// Speed over size, as OpenCV's default PNG writer: zlib level 1, run-length strategy.
bool writePng(png_structp png, png_infop info, const cv::Mat* image, std::vector<unsigned char>* out) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, out, pngAppend, pngFlush);
  png_set_compression_level(png, 1);
  png_set_compression_strategy(png, Z_RLE);
  // The Sub filter stores each byte's difference from the pixel to its left, so even areas become
  // runs of zeros, which the run-length strategy packs well.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  const bool colour = image->channels() == 3;
  png_set_IHDR(png, info, static_cast<png_uint_32>(image->cols), static_cast<png_uint_32>(image->rows), 8,
               colour ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
               PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  // The header announces RGB while the matrix holds BGR, so libpng swaps the channels as it writes
  // each row.
  if (colour) png_set_bgr(png);
  // Rows are addressed one by one, so an image whose rows are not contiguous in memory is written
  // correctly.
  for (int y = 0; y < image->rows; ++y) png_write_row(png, image->ptr<unsigned char>(y));
  png_write_end(png, info);
  return true;
}

// ---------------------------------------------------------------- entry points

int decode(const unsigned char* data, std::size_t size, cv::Mat* image, std::string* error) {
  char message[kMessage] = "", damage[kMessage] = "";
  try {
    int result = kVelmoriNotHandled;
    if (size >= 2 && data[0] == 0xFF && data[1] == 0xD8) result = decodeJpeg(data, size, image, message, damage);
    if (size >= 8 && std::memcmp(data, "\x89PNG\r\n\x1a\n", 8) == 0) result = decodePng(data, size, image, message);
    if (result == kVelmoriFailed) *error = std::string("the file does not decode: ") + message;
    if (result == kVelmoriDecoded) *error = damage;
    return result;
  } catch (const cv::Exception& e) {
    *error = "OpenCV: " + e.err;
  } catch (const std::exception& e) {
    *error = e.what();
  }
  return kVelmoriFailed;
}

bool encodePng(const cv::Mat* image, std::vector<unsigned char>* png, std::string* error) {
  if (image->depth() != CV_8U || (image->channels() != 3 && image->channels() != 1) || image->empty()) {
    *error = "only 8-bit grey or BGR pictures are written";
    return false;
  }
  // The text used when creating a struct fails without a message; pngFail overwrites it with
  // libpng's own.
  char message[kMessage] = "cannot encode the picture";
  try {
    png_structp writer = png_create_write_struct(PNG_LIBPNG_VER_STRING, message, pngFail, pngQuiet);
    png_infop info = writer != nullptr ? png_create_info_struct(writer) : nullptr;
    // Skipped when either struct is missing, while the destroy call below runs in both cases.
    const bool ok = info != nullptr && writePng(writer, info, image, png);
    png_destroy_write_struct(&writer, &info);
    if (!ok) *error = message;
    return ok;
  } catch (const std::exception& e) {
    *error = e.what();
  }
  return false;
}

// Listed in the order of the struct's members: the decoder first, then the encoder.
const VelmoriCodecs codecs{decode, encodePng};

}  // namespace

// C linkage keeps the name unmangled, so it can be looked up after dlopen, and the visibility
// keeps it exported even when the build hides symbols by default. The table is static and valid
// while the module stays loaded.
extern "C" __attribute__((visibility("default"))) const VelmoriCodecs* velmori_toolkit_codecs() { return &codecs; }
