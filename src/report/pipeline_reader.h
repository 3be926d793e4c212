#pragma once
// The core's reader of the pipeline's status service: the four endpoints, and the
// rules by which their fields are read.
//
// Documents are held as nlohmann's plain `json`: objects are maps sorted by key, so
// a value printed back comes out with its keys in ascending byte order, and a key
// that occurs twice keeps its last value.
#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/http.h"

namespace quorvel {

using PipelineJson = nlohmann::json;

inline constexpr std::chrono::seconds kPipelineTimeout{30};

// Why one endpoint could not be read; `message` words it as the report shows it,
// "/status: {}" or "/status JSON: {}".
struct PipelineReadError {
  enum class Kind { Exchange, NotJson };
  Kind kind;
  std::string path;
  std::string text;  // the client's (or the JSON parser's) own text

  std::string message() const;
};

class PipelineReader {
 public:
  // One client (30 s per request) for all reads of one report.
  static std::expected<PipelineReader, std::string> create(std::string_view pipeline_url);
  PipelineReader(std::unique_ptr<HttpClient> client, std::string_view pipeline_url);

  // GET base + path. The status code is not looked at: any JSON body is data.
  std::expected<PipelineJson, PipelineReadError> read(std::string_view path,
                                                      std::stop_token stop = {});

 private:
  std::unique_ptr<HttpClient> client_;
  std::string base_;
};

// One JSON document, lenient about repeated keys (the last one wins); nesting deeper
// than 256 arrays and objects is refused.
std::expected<PipelineJson, std::string> parse_pipeline_json(std::string_view body);

// Reading rules. A lookup in anything but an object, or of a missing key, finds nothing.
const PipelineJson* lookup(const PipelineJson& value, std::string_view key);
const PipelineJson* lookup(const PipelineJson* value, std::string_view key);
// A count: an integer 0…2^64−1 written without fraction or exponent; anything else 0.
std::uint64_t read_count(const PipelineJson* value);
// A text: a JSON string, else `fallback`.
std::string read_text(const PipelineJson* value, std::string_view fallback);
// Compact JSON, keys sorted, non-ASCII as is.
std::string compact_json(const PipelineJson& value);

}  // namespace quorvel
