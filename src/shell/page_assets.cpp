#include "shell/page_assets.h"

#include <brotli/decode.h>

#include <algorithm>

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

std::expected<std::string, std::string> decompress(const EmbeddedFile& file) {
  std::string out;
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::unexpected(std::string("Brotli: kein Speicher"));
  size_t available_in = file.size;
  const uint8_t* next_in = file.data;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t chunk[65536];
    size_t available_out = sizeof chunk;
    uint8_t* next_out = chunk;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out,
                                           nullptr);
    out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) {
    return std::unexpected("Brotli: beschädigte Daten in " + std::string(file.path));
  }
  return out;
}

}  // namespace quorvel
