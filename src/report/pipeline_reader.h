#pragma once
// The core's reader of the pipeline's status service: the four endpoints, and the
// rules by which their fields are read.
//
// A long session's /transcripts runs to megabytes, so documents are parsed with
// simdjson into one flat tape instead of a tree of nodes: the report reads each value
// once, in place. Looking a key up takes the last of repeated keys; a value printed
// back (compact_json) comes out with its keys in ascending byte order.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include "platform/stop.h"
#include <string>
#include <string_view>

#include <simdjson.h>

#include "platform/http.h"

namespace quorvel {

inline constexpr std::chrono::seconds kPipelineTimeout{30};

// A value inside a parsed document, or nothing (a missing key, a lookup in a
// non-object). It points into the document: keep the document alive while using it.
// Used like a pointer: `if (value)`, `value == nullptr`, `value->is_array()`.
class PipelineValue {
 public:
  PipelineValue() = default;
  explicit PipelineValue(simdjson::dom::element element) : element_(element) {}

  explicit operator bool() const { return element_.has_value(); }
  friend bool operator==(const PipelineValue& v, std::nullptr_t) { return !v; }
  const PipelineValue& operator*() const { return *this; }
  const PipelineValue* operator->() const { return this; }

  bool is_object() const { return is(simdjson::dom::element_type::OBJECT); }
  bool is_array() const { return is(simdjson::dom::element_type::ARRAY); }
  bool is_string() const { return is(simdjson::dom::element_type::STRING); }
  bool is_number() const;

  // The text of a string (empty for anything else).
  std::string_view text() const;
  // Elements of an array (0 for anything else), and each of them in order.
  std::size_t size() const;
  template <typename F>
  void for_each_element(F&& f) const {
    if (!is_array()) return;
    const simdjson::dom::array items = element_->get_array().value_unsafe();
    for (simdjson::dom::element e : items) f(PipelineValue(e));
  }

  // Fields of an object in document order, repeated keys included (none for anything else).
  template <typename F>
  void for_each_field(F&& f) const {
    if (!is_object()) return;
    const simdjson::dom::object fields = element_->get_object().value_unsafe();
    for (simdjson::dom::key_value_pair field : fields) f(field.key, PipelineValue(field.value));
  }

  const std::optional<simdjson::dom::element>& element() const { return element_; }

 private:
  bool is(simdjson::dom::element_type t) const { return element_ && element_->type() == t; }
  std::optional<simdjson::dom::element> element_;
};

// One parsed document; copies share it. A default-constructed one holds no value, so
// every lookup in it finds nothing.
class PipelineJson {
 public:
  PipelineJson() = default;
  PipelineJson(std::shared_ptr<const simdjson::dom::document> doc, std::size_t source_size)
      : doc_(std::move(doc)), source_size_(source_size) {}

  PipelineValue root() const;
  bool is_object() const { return root().is_object(); }
  bool is_array() const { return root().is_array(); }
  // Length of the body it was parsed from (what a report built from it is sized by).
  std::size_t source_size() const { return source_size_; }

 private:
  std::shared_ptr<const simdjson::dom::document> doc_;
  std::size_t source_size_ = 0;
};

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

  // GET base + path, the body parsed where it lies. The status code is not looked
  // at: any JSON body is data.
  std::expected<PipelineJson, PipelineReadError> read(std::string_view path,
                                                      StopToken stop = {});

 private:
  std::unique_ptr<HttpClient> client_;
  std::string base_;
};

// One JSON document (a UTF-8 byte-order mark before it is skipped), lenient about
// repeated keys (the last one wins); nesting deeper than 256 arrays and objects is
// refused. Integers beyond 64 bits are read as doubles.
std::expected<PipelineJson, std::string> parse_pipeline_json(std::string_view body);

// Reading rules. A lookup in anything but an object, or of a missing key, finds nothing.
PipelineValue lookup(const PipelineJson& value, std::string_view key);
PipelineValue lookup(PipelineValue value, std::string_view key);
// A count: an integer 0…2^64−1 written without fraction or exponent; anything else 0.
std::uint64_t read_count(PipelineValue value);
// A text: a JSON string, else `fallback`.
std::string read_text(PipelineValue value, std::string_view fallback);
// Compact JSON, keys sorted (the last of repeated keys), non-ASCII as is.
std::string compact_json(PipelineValue value);

}  // namespace quorvel
