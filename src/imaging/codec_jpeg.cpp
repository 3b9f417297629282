// JPEG through libjpeg. Errors longjmp out of the library: each setjmp sits in
// a small function without C++ objects of its own. libjpeg pads a truncated
// file with grey and only warns; that warning is taken as the failure it is.
#include "imaging/codec_internal.hpp"
#include "imaging/convert.hpp"

#include <cstdio>
#include <csetjmp>
#include <cstring>

#include <jpeglib.h>
#include <jerror.h>

namespace kelvora::imaging::detail {
namespace {

// Decodes and encodes JPEG by driving libjpeg through small steps that return false on a fatal
// error, leaving the text in a shared error record. Reading goes header, colour space choice,
// start, scanlines, finish; each step arms the jump buffer anew, since one set in a function that
// has returned can't be jumped to. The read and write contexts own the libjpeg structures and
// release them on every return path. They hold pointers into themselves once set up, so they must
// stay where they were built.
struct JpegError {
  // Must remain the first member: libjpeg only knows a pointer to mgr, and the callbacks cast it
  // back to the whole JpegError.
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = "";
  bool truncated = false;
};

// libjpeg requires that error_exit does not return. The text is formatted before the jump, while
// cinfo still holds the message code and its parameters.
void on_error_exit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void on_emit(j_common_ptr cinfo, int level) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  // Negative levels are warnings; the others are trace messages and are dropped. A warning doesn't
  // stop decoding, so jpeg_decode looks at the flag after the last row.
  if (level < 0) {
    // Both mean the entropy data ran out and libjpeg filled the rest in.
    if (cinfo->err->msg_code == JWRN_JPEG_EOF || cinfo->err->msg_code == JWRN_HIT_MARKER) err->truncated = true;
    cinfo->err->num_warnings++;
  }
}
void on_output(j_common_ptr) {}

struct JpegRead {
  jpeg_decompress_struct cinfo;
  JpegError err;
  // Set only after jpeg_create_decompress has returned, so the destructor skips a structure whose
  // creation jumped out.
  bool created = false;
  JpegRead() { std::memset(&cinfo, 0, sizeof cinfo); }
  ~JpegRead() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

bool safe_read_header(JpegRead& r, Bytes bytes) {
  r.cinfo.err = jpeg_std_error(&r.err.mgr);
  r.err.mgr.error_exit = on_error_exit;
  r.err.mgr.emit_message = on_emit;
  r.err.mgr.output_message = on_output;
  if (setjmp(r.err.jump)) return false;
  jpeg_create_decompress(&r.cinfo);
  r.created = true;
  jpeg_mem_src(&r.cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  // APP1 segments are discarded unless saving is requested before the header is read;
  // orientation_of depends on them. 0xFFFF covers the longest possible segment.
  jpeg_save_markers(&r.cinfo, JPEG_APP0 + 1, 0xFFFF);
  if (jpeg_read_header(&r.cinfo, TRUE) != JPEG_HEADER_OK) {
    std::snprintf(r.err.message, sizeof r.err.message, "no image in the data");
    return false;
  }
  return true;
}

bool safe_start(JpegRead& r) {
  if (setjmp(r.err.jump)) return false;
  jpeg_start_decompress(&r.cinfo);
  return true;
}

bool safe_scanlines(JpegRead& r, uint8_t* const* rows, int height) {
  if (setjmp(r.err.jump)) return false;
  // libjpeg advances output_scanline itself, so it serves as both loop counter and row index. A
  // call that yields no row ends the loop as a failure rather than spinning.
  while (int(r.cinfo.output_scanline) < height) {
    JSAMPROW row = rows[r.cinfo.output_scanline];
    if (jpeg_read_scanlines(&r.cinfo, &row, 1) != 1) return false;
  }
  return true;
}

bool safe_finish(JpegRead& r) {
  if (setjmp(r.err.jump)) return false;
  jpeg_finish_decompress(&r.cinfo);
  return true;
}

std::string fail_text(const JpegRead& r) {
  return std::string("JPEG: ") + (r.err.message[0] ? r.err.message : "invalid data");
}

int orientation_of(const jpeg_decompress_struct& cinfo) {
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
    // 14 bytes are the 6-byte Exif prefix plus the 8-byte TIFF header behind it. APP1 also carries
    // other data such as XMP, so the prefix is compared and the search goes on; without a match
    // the result is 1, the upright orientation.
    if (m->marker != JPEG_APP0 + 1 || m->data_length < 14) continue;
    if (std::memcmp(m->data, "Exif\0\0", 6) != 0) continue;
    return exif_block_orientation(Bytes(m->data + 6, m->data_length - 6));
  }
  return 1;
}

}  // namespace

Result<ImageHeader> jpeg_header(Bytes bytes) {
  using R = Result<ImageHeader>;
  JpegRead r;
  if (!safe_read_header(r, bytes)) return R::fail(fail_text(r));
  ImageHeader h;
  h.format = ImageFormat::JPEG;
  h.width = int(r.cinfo.image_width);
  h.height = int(r.cinfo.image_height);
  h.bit_depth = r.cinfo.data_precision;
  // Four-component files are announced as RGB too, because jpeg_decode converts CMYK before
  // returning.
  h.mode = r.cinfo.num_components == 1 ? Mode::L : Mode::RGB;
  h.orientation = orientation_of(r.cinfo);
  return R::ok(h);
}

Result<Image> jpeg_decode(Bytes bytes, const ImageHeader& h) {
  using R = Result<Image>;
  JpegRead r;
  if (!safe_read_header(r, bytes)) return R::fail(fail_text(r));
  const bool cmyk = r.cinfo.jpeg_color_space == JCS_CMYK || r.cinfo.jpeg_color_space == JCS_YCCK;
  // The output colour space has to be set between reading the header and starting decompression.
  // libjpeg turns YCCK into CMYK but not into RGB, so both kinds are taken as CMYK and converted
  // further down.
  if (h.mode == Mode::L) r.cinfo.out_color_space = JCS_GRAYSCALE;
  else r.cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  if (!safe_start(r)) return R::fail(fail_text(r));
  const int w = int(r.cinfo.output_width), hgt = int(r.cinfo.output_height);
  if (w != h.width || hgt != h.height) return R::fail("JPEG: output size differs from the header");
  cv::Mat pixels(hgt, w, CV_8UC(r.cinfo.output_components));
  std::vector<uint8_t*> rows(static_cast<size_t>(hgt));
  for (int y = 0; y < hgt; ++y) rows[size_t(y)] = pixels.ptr<uint8_t>(y);
  if (!safe_scanlines(r, rows.data(), hgt)) return R::fail(fail_text(r));
  if (r.err.truncated) return R::fail("JPEG: image data ends early (file truncated or damaged)");
  safe_finish(r);  // trailing garbage after the last scan is no reason to lose a whole image

  if (!cmyk) return R::ok(Image::wrap(h.mode, pixels));
  // CMYK: Adobe writes the inks inverted.
  const bool inverted = r.cinfo.saw_Adobe_marker;
  Image img = Image::create(Mode::RGB, w, hgt);
  for (int y = 0; y < hgt; ++y) {
    const uint8_t* s = pixels.ptr<uint8_t>(y);
    uint8_t* d = img.mat.ptr<uint8_t>(y);
    for (int x = 0; x < w; ++x, s += 4, d += 3) {
      // k and v are the light left by black and by the colour ink, whichever way the file stores
      // them. Inverted samples of 200 with black 128 give 200 * 128 / 255 = 100; plain samples of
      // 55 and 127 give the same.
      const int k = inverted ? s[3] : 255 - s[3];
      for (int c = 0; c < 3; ++c) {
        const int v = inverted ? s[c] : 255 - s[c];
        d[c] = uint8_t(v * k / 255);
      }
    }
  }
  return R::ok(std::move(img));
}

namespace {

struct JpegWrite {
  jpeg_compress_struct cinfo;
  JpegError err;
  bool created = false;
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  JpegWrite() { std::memset(&cinfo, 0, sizeof cinfo); }
  ~JpegWrite() {
    if (created) jpeg_destroy_compress(&cinfo);
    // jpeg_mem_dest allocates the output with malloc because out starts as null, and leaves
    // freeing it to the caller; freeing null does nothing.
    std::free(out);
  }
};

bool safe_compress(JpegWrite& c, const cv::Mat& m, int quality, bool grey, bool optimize) {
  c.cinfo.err = jpeg_std_error(&c.err.mgr);
  c.err.mgr.error_exit = on_error_exit;
  c.err.mgr.emit_message = on_emit;
  c.err.mgr.output_message = on_output;
  if (setjmp(c.err.jump)) return false;
  jpeg_create_compress(&c.cinfo);
  c.created = true;
  jpeg_mem_dest(&c.cinfo, &c.out, &c.out_size);
  c.cinfo.image_width = JDIMENSION(m.cols);
  c.cinfo.image_height = JDIMENSION(m.rows);
  c.cinfo.input_components = grey ? 1 : 3;
  c.cinfo.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  // Defaults depend on in_color_space, so that is set first. They also reset the quality tables
  // and optimize_coding, so both are set afterwards.
  jpeg_set_defaults(&c.cinfo);
  jpeg_set_quality(&c.cinfo, quality, TRUE);
  c.cinfo.optimize_coding = optimize ? TRUE : FALSE;
  jpeg_start_compress(&c.cinfo, TRUE);
  while (c.cinfo.next_scanline < c.cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(m.ptr<uint8_t>(int(c.cinfo.next_scanline)));
    jpeg_write_scanlines(&c.cinfo, &row, 1);
  }
  jpeg_finish_compress(&c.cinfo);
  return true;
}

}  // namespace

Result<Buffer> jpeg_encode(const Image& image, const EncodeOptions& options) {
  using R = Result<Buffer>;
  if (image.width() > 65500 || image.height() > 65500) return R::fail("JPEG: image is larger than 65500 px a side");
  const bool grey = image.mode == Mode::L || image.mode == Mode::LA;
  Image src = image.mode == Mode::L || image.mode == Mode::RGB ? image : convert(image, grey ? Mode::L : Mode::RGB);
  // Negative means unset and gives 75; otherwise 0 becomes 1 and 250 becomes 100.
  const int quality = options.quality < 0 ? 75 : std::clamp(options.quality, 1, 100);
  JpegWrite c;
  if (!safe_compress(c, src.mat, quality, grey, options.jpeg_optimize))
    return R::fail(std::string("JPEG: ") + (c.err.message[0] ? c.err.message : "write failed"));
  // out and out_size are final only after jpeg_finish_compress, which a true result from
  // safe_compress guarantees. The bytes are copied, as c frees its own buffer.
  return R::ok(Buffer(c.out, c.out + c.out_size));
}

}  // namespace kelvora::imaging::detail
