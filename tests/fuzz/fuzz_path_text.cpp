// The report path as the page and the log show it: any bytes (the home directory and
// the session id end up in it) become UTF-8 text, ill-formed parts as U+FFFD.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "platform/text.h"

using namespace quorvel;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  const std::string text = lossy_utf8(bytes);
  require(fuzz::is_utf8(text), "the shown path is not UTF-8");
  if (fuzz::is_utf8(bytes)) require(text == bytes, "well-formed text was changed");
  require(lossy_utf8(text) == text, "not idempotent");
  // One U+FFFD (three bytes) at most for every byte given.
  require(text.size() <= 3 * bytes.size(), "output grew beyond one replacement per byte");
  // Text before an ASCII byte is decoded on its own: '/' always ends an ill-formed part.
  if (const size_t slash = bytes.rfind('/'); slash != std::string_view::npos) {
    require(text == lossy_utf8(bytes.substr(0, slash)) + lossy_utf8(bytes.substr(slash)),
            "an ill-formed part reached across an ASCII byte");
  }
  return 0;
}
