#pragma once
// The page's files, Brotli-compressed into the executable at build time and served
// to the web view through the application's own URI scheme.
#include <cstddef>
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

// The 32 × 32 window icon as raw RGBA pixels (4096 bytes).
std::span<const unsigned char> window_icon_rgba();

}  // namespace quorvel
