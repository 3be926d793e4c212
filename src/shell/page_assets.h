#pragma once
// The page's files, Brotli-compressed into the executable at build time and served
// to the web view through the application's own URI scheme.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace quorvel {

struct EmbeddedFile {
  std::string_view path;  // "/index.html", "/assets/index-abc.js", …
  std::string_view mime;
  const unsigned char* data;  // Brotli stream
  std::size_t size;
  std::size_t plain_size;  // the file's size before compression
};

// The table generated from the built page.
std::span<const EmbeddedFile> embedded_page_files();

// Lookup order: the path, the path + ".html", the path + "/index.html", then
// "/index.html" itself; nullptr only when the table has none of them.
const EmbeddedFile* find_page_file(std::span<const EmbeddedFile> files, std::string_view path);

// The file's bytes. Decoded with the platform's Brotli decoder (Apple's Compression
// framework on macOS, libbrotlidec elsewhere); anything but exactly `plain_size` bytes
// from a complete stream is an error.
std::expected<std::string, std::string> decompress(const EmbeddedFile& file);

// The one decoding step behind decompress().
std::expected<std::string, std::string> brotli_decode(std::span<const unsigned char> packed,
                                                      std::size_t plain_size);

// How a stream decoder stands after a step: it wants to go on, its stream has ended,
// or the data are broken.
enum class StreamStatus { More, End, Error };

// The contract both platforms' Brotli decoders share (libbrotlidec here, Compression's
// stream on macOS): `step` decodes from the input into the output, advancing both
// positions, and says how the stream stands. Accepted is only a stream that ends, with
// all input used, at exactly `plain_size` bytes. One byte of room beyond that size
// tells a stream that decodes to more; a step that moves neither position (a stream
// cut short, or broken) ends the decoding, so it never loops.
template <class Step>
std::expected<std::string, std::string> decode_whole_stream(std::span<const unsigned char> packed,
                                                            std::size_t plain_size, Step&& step) {
  std::string out(plain_size + 1, '\0');
  const std::uint8_t* in = packed.data();
  std::size_t in_left = packed.size();
  auto* next_out = reinterpret_cast<std::uint8_t*>(out.data());
  std::size_t out_left = out.size();
  for (;;) {
    const std::size_t in_before = in_left;
    const std::size_t out_before = out_left;
    const StreamStatus status = step(in, in_left, next_out, out_left);
    if (status == StreamStatus::End) break;
    if (status == StreamStatus::Error || out_left == 0 || (in_left == in_before && out_left == out_before)) {
      return std::unexpected(std::string("Brotli: beschädigte Daten"));
    }
  }
  const std::size_t written = out.size() - out_left;
  if (in_left != 0 || written != plain_size) return std::unexpected(std::string("Brotli: beschädigte Daten"));
  out.resize(written);
  return out;
}

// The 32 × 32 window icon as raw RGBA pixels (4096 bytes).
std::span<const unsigned char> window_icon_rgba();

}  // namespace quorvel
