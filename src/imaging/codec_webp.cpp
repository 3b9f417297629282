// WebP through libwebp (the first frame of an animation through the demuxer).
#include "imaging/codec_internal.hpp"
#include "imaging/convert.hpp"

#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>

#include <cstring>
#include <memory>

namespace kelvora::imaging::detail {
namespace {

// Both webp_header and the still-picture path of webp_decode report libwebp failures through this
// function; codes without a case of their own, such as an invalid parameter, fall to the general
// message.
std::string status_text(VP8StatusCode s) {
  switch (s) {
    case VP8_STATUS_NOT_ENOUGH_DATA: return "WebP: file is truncated";
    case VP8_STATUS_BITSTREAM_ERROR: return "WebP: corrupt data";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "WebP: unsupported feature";
    case VP8_STATUS_OUT_OF_MEMORY: return "WebP: out of memory";
    default: return "WebP: invalid data";
  }
}

// Lets a unique_ptr own the decoder, so each early return of the animation path frees it.
struct AnimDel {
  void operator()(WebPAnimDecoder* d) const { WebPAnimDecoderDelete(d); }
};

}  // namespace

// Parses only the stream's features and decodes no pixels. The mode and size set here decide how
// webp_decode lays out its buffer.
Result<ImageHeader> webp_header(Bytes bytes) {
  using R = Result<ImageHeader>;
  WebPBitstreamFeatures f;
  const VP8StatusCode st = WebPGetFeatures(bytes.data(), bytes.size(), &f);
  if (st != VP8_STATUS_OK) return R::fail(status_text(st));
  ImageHeader h;
  h.format = ImageFormat::WebP;
  h.width = f.width;
  h.height = f.height;
  h.has_alpha = f.has_alpha;
  h.animated = f.has_animation;
  h.mode = f.has_alpha ? Mode::RGBA : Mode::RGB;
  return R::ok(h);
}

// The header must come from webp_header on the same bytes, because the output buffer is allocated
// from it before anything is decoded. Still pictures are decoded straight into that buffer; an
// animation's first frame is copied into it from the decoder's canvas.
Result<Image> webp_decode(Bytes bytes, const ImageHeader& h) {
  using R = Result<Image>;
  Image img = Image::create(h.mode, h.width, h.height);
  // libwebp gets one base pointer, one stride and one total size, so the rows must lie in a single
  // block. A 100x50 RGB picture has a stride of 300 and a size of 15000.
  if (!img.mat.isContinuous()) return R::fail("WebP: internal layout error");
  const size_t stride = img.mat.step[0];
  const size_t size = stride * size_t(h.height);
  if (!h.animated) {
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return R::fail("WebP: library version mismatch");
    config.output.colorspace = h.mode == Mode::RGBA ? MODE_RGBA : MODE_RGB;
    // With external memory libwebp writes into the image's own pixels, and freeing the output
    // buffer below leaves them alone.
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = img.mat.data;
    config.output.u.RGBA.stride = int(stride);
    config.output.u.RGBA.size = size;
    const VP8StatusCode st = WebPDecode(bytes.data(), bytes.size(), &config);
    WebPFreeDecBuffer(&config.output);
    if (st != VP8_STATUS_OK) return R::fail(status_text(st));
    return R::ok(std::move(img));
  }
  WebPAnimDecoderOptions opts;
  if (!WebPAnimDecoderOptionsInit(&opts)) return R::fail("WebP: library version mismatch");
  // The animation decoder has no three-byte output, so the frame is RGBA even when the image is
  // RGB.
  opts.color_mode = MODE_RGBA;
  opts.use_threads = 0;
  WebPData data{bytes.data(), bytes.size()};
  std::unique_ptr<WebPAnimDecoder, AnimDel> dec(WebPAnimDecoderNew(&data, &opts));
  if (!dec) return R::fail("WebP: invalid animation");
  WebPAnimInfo info;
  if (!WebPAnimDecoderGetInfo(dec.get(), &info)) return R::fail("WebP: invalid animation");
  // The frame is wrapped below with the header's size, so a different canvas size would make the
  // copy read the wrong rows or past the end.
  if (int(info.canvas_width) != h.width || int(info.canvas_height) != h.height)
    return R::fail("WebP: animation canvas differs from the header");
  uint8_t* frame = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(dec.get(), &frame, &timestamp) || !frame)
    return R::fail("WebP: first frame is damaged or missing");
  // Wraps the decoder's own canvas without copying. The pixels must be copied out while dec is
  // alive.
  cv::Mat rgba(h.height, h.width, CV_8UC4, frame);
  if (h.mode == Mode::RGBA) {
    rgba.copyTo(img.mat);
  } else {
    // Source and target channel pairs: red, green and blue keep their places and channel 3, the
    // alpha, is left out.
    const int from_to[] = {0, 0, 1, 1, 2, 2};
    cv::mixChannels(&rgba, 1, &img.mat, 1, from_to, 3);
  }
  return R::ok(std::move(img));
}

Result<Buffer> webp_encode(const Image& image, const EncodeOptions& options) {
  using R = Result<Buffer>;
  if (image.width() > WEBP_MAX_DIMENSION || image.height() > WEBP_MAX_DIMENSION)
    return R::fail("WebP: image is larger than 16383 px a side");
  // A palette image counts as having alpha only when it names a transparent index; otherwise it is
  // encoded as RGB.
  bool alpha = image.mode == Mode::RGBA || image.mode == Mode::LA || (image.mode == Mode::P && image.transparency >= 0);
  Image src = image;
  if (image.mode != (alpha ? Mode::RGBA : Mode::RGB)) src = convert(image, alpha ? Mode::RGBA : Mode::RGB);
  const cv::Mat m = contiguous(src.mat);
  const int stride = int(m.step[0]);
  WebPConfig config;
  WebPPicture pic;
  if (!WebPConfigInit(&config) || !WebPPictureInit(&pic)) return R::fail("WebP: library version mismatch");
  if (options.lossless) {
    config.lossless = 1;
    config.exact = 1;  // keep the colour under clear pixels: lossless means lossless
  } else {
    // A negative quality selects 80, and other values are limited, so 150 becomes 100.
    config.quality = float(options.quality < 0 ? 80 : std::clamp(options.quality, 0, 100));
  }
  if (options.webp_method >= 0) config.method = std::clamp(options.webp_method, 0, 6);
  // Set before the import, which uses this flag to choose between storing ARGB and converting to
  // YUV.
  pic.use_argb = options.lossless ? 1 : 0;
  pic.width = m.cols;
  pic.height = m.rows;
  const int imported = alpha ? WebPPictureImportRGBA(&pic, m.data, stride) : WebPPictureImportRGB(&pic, m.data, stride);
  if (!imported) {
    WebPPictureFree(&pic);
    return R::fail("WebP: out of memory");
  }
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &writer;
  const int ok = WebPEncode(&config, &pic);
  // The picture is released whatever the result. The encoded bytes belong to the writer, which is
  // cleared separately on both paths below.
  WebPPictureFree(&pic);
  if (!ok) {
    WebPMemoryWriterClear(&writer);
    return R::fail("WebP: encoding failed");
  }
  Buffer b(writer.mem, writer.mem + writer.size);
  WebPMemoryWriterClear(&writer);
  return R::ok(std::move(b));
}

}  // namespace kelvora::imaging::detail
