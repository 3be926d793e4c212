// page-sizes: the page as the executable carries it — each embedded file's size as
// served (decompressed) and as stored (Brotli), with the totals.
#include <cstdio>

#include "shell/page_assets.h"

int main() {
  const auto files = quorvel::embedded_page_files();
  if (files.empty()) {
    std::printf("page-sizes: built without the page\n");
    return 1;
  }
  std::printf("page-sizes: embedded page files\n\n| file | bytes | Brotli bytes | ratio |\n|---|---:|---:|---:|\n");
  std::size_t raw_total = 0;
  std::size_t brotli_total = 0;
  for (const auto& f : files) {
    auto raw = quorvel::decompress(f);
    if (!raw) {
      std::printf("%.*s: %s\n", static_cast<int>(f.path.size()), f.path.data(), raw.error().c_str());
      return 1;
    }
    raw_total += raw->size();
    brotli_total += f.size;
    std::printf("| %.*s | %zu | %zu | %.2f |\n", static_cast<int>(f.path.size()), f.path.data(), raw->size(), f.size,
                raw->empty() ? 0.0 : static_cast<double>(f.size) / static_cast<double>(raw->size()));
  }
  std::printf("| **total** (%zu files) | %zu | %zu | %.2f |\n", files.size(), raw_total, brotli_total,
              static_cast<double>(brotli_total) / static_cast<double>(raw_total));
  return 0;
}
