/*
 * Looks up a page file for a request path and unpacks it. decompress() passes the stored bytes to
 * brotli_decode(), of which the platform picks one of two bodies. Each body sets up its library's
 * decoder and supplies a single decoding step; decode_whole_stream() in the header repeats that
 * step, owns the output buffer and judges the result. Failures come back as text, to which
 * decompress() adds the file's path.
 */
#include "shell/page_assets.h"

#if defined(__APPLE__)
#include <compression.h>
#else
#include <brotli/decode.h>
#endif

#include <algorithm>
#include <memory>

namespace quorvel {

// The result points into the table behind `files`, so it is good only as long as that table.
// Because the index page is the last candidate, a missing "/assets/gone.js" also yields that page
// instead of nullptr; "/" gets there too when "/", "/.html" and "//index.html" match nothing.
const EmbeddedFile* find_page_file(std::span<const EmbeddedFile> files, std::string_view path) {
  auto find = [&](std::string_view wanted) -> const EmbeddedFile* {
    auto it = std::find_if(files.begin(), files.end(),
                           [&](const EmbeddedFile& f) { return f.path == wanted; });
    return it == files.end() ? nullptr : &*it;
  };
  const std::string p(path);
  for (const std::string& candidate : {p, p + ".html", p + "/index.html", std::string("/index.html")}) {
    if (const EmbeddedFile* f = find(candidate)) return f;
  }
  return nullptr;
}

#if defined(__APPLE__)

// Compression's stream decoder, told that all input is there (FINALIZE): it answers
// END once the stream has ended, OK while it could go on.
std::expected<std::string, std::string> brotli_decode(std::span<const unsigned char> packed,
                                                      std::size_t plain_size) {
  compression_stream stream;
  if (compression_stream_init(&stream, COMPRESSION_STREAM_DECODE, COMPRESSION_BROTLI) != COMPRESSION_STATUS_OK) {
    return std::unexpected(std::string("Brotli: kein Speicher"));
  }
  // Declared after the init check, so it destroys only a stream that was set up, whichever way the
  // function is left.
  struct Destroy {
    compression_stream* stream;
    ~Destroy() { compression_stream_destroy(stream); }
  } destroy{&stream};
  return decode_whole_stream(packed, plain_size,
                             [&](const uint8_t*& in, size_t& in_left, uint8_t*& out, size_t& out_left) {
                               stream.src_ptr = in;
                               stream.src_size = in_left;
                               stream.dst_ptr = out;
                               stream.dst_size = out_left;
                               const compression_status status =
                                   compression_stream_process(&stream, COMPRESSION_STREAM_FINALIZE);
                               in = stream.src_ptr;
                               // The loop compares in_left and out_left with their values before
                               // the step: without this copying back, a step that wants to go on
                               // would look like a standstill and fail.
                               in_left = stream.src_size;
                               out = stream.dst_ptr;
                               out_left = stream.dst_size;
                               if (status == COMPRESSION_STATUS_END) return StreamStatus::End;
                               return status == COMPRESSION_STATUS_OK ? StreamStatus::More : StreamStatus::Error;
                             });
}

#else

std::expected<std::string, std::string> brotli_decode(std::span<const unsigned char> packed,
                                                      std::size_t plain_size) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return std::unexpected(std::string("Brotli: kein Speicher"));
  return decode_whole_stream(packed, plain_size,
                             [&](const uint8_t*& in, size_t& in_left, uint8_t*& out, size_t& out_left) {
                               switch (BrotliDecoderDecompressStream(state.get(), &in_left, &in, &out_left, &out,
                                                                     nullptr)) {
                                 case BROTLI_DECODER_RESULT_SUCCESS:
                                   return StreamStatus::End;
                                 case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
                                 // Wanting more is no error yet. With the input used up, the next
                                 // step moves nothing and the loop fails; with plain_size 100, the
                                 // output is full at 101 bytes and the loop fails at once.
                                 case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                                   return StreamStatus::More;
                                 default:
                                   return StreamStatus::Error;
                               }
                             });
}

#endif

std::expected<std::string, std::string> decompress(const EmbeddedFile& file) {
  auto plain = brotli_decode({file.data, file.size}, file.plain_size);
  if (!plain) return std::unexpected(plain.error() + " in " + std::string(file.path));
  return plain;
}

}  // namespace quorvel
