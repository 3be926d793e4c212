#include "shell/page_assets.h"

#if defined(__APPLE__)
#include <compression.h>
#else
#include <brotli/decode.h>
#endif

#include <algorithm>
#include <memory>

namespace quorvel {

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

// Compression's one-shot decoder stops when the destination is full and answers how
// much it wrote (0 on an error). One byte of room beyond the expected size tells a
// stream that decodes to more from one that fits exactly.
std::expected<std::string, std::string> brotli_decode(std::span<const unsigned char> packed,
                                                      std::size_t plain_size) {
  std::string out(plain_size + 1, '\0');
  const std::size_t written =
      compression_decode_buffer(reinterpret_cast<uint8_t*>(out.data()), out.size(), packed.data(), packed.size(),
                                nullptr, COMPRESSION_BROTLI);
  if (written != plain_size) {
    return std::unexpected(std::string("Brotli: beschädigte Daten"));
  }
  out.resize(written);
  return out;
}

#else

std::expected<std::string, std::string> brotli_decode(std::span<const unsigned char> packed,
                                                      std::size_t plain_size) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return std::unexpected(std::string("Brotli: kein Speicher"));
  std::string out(plain_size + 1, '\0');
  size_t available_in = packed.size();
  const uint8_t* next_in = packed.data();
  size_t available_out = out.size();
  uint8_t* next_out = reinterpret_cast<uint8_t*>(out.data());
  const BrotliDecoderResult result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                                   &available_out, &next_out, nullptr);
  const std::size_t written = out.size() - available_out;
  // Success means the stream ended within the room given, so nothing was left out.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0 || written != plain_size) {
    return std::unexpected(std::string("Brotli: beschädigte Daten"));
  }
  out.resize(written);
  return out;
}

#endif

std::expected<std::string, std::string> decompress(const EmbeddedFile& file) {
  auto plain = brotli_decode({file.data, file.size}, file.plain_size);
  if (!plain) return std::unexpected(plain.error() + " in " + std::string(file.path));
  return plain;
}

}  // namespace quorvel
