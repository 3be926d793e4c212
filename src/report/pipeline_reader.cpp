#include "report/pipeline_reader.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quorvel {
namespace {

using simdjson::dom::element_type;

// A long session's transcripts run to megabytes; the client's general bound is lower.
constexpr size_t kMaxPipelineBody = size_t{256} << 20;

// Printing a value back (the /diag values in the report) recurses once per level, so a
// document nested a million levels deep would overflow the stack and end the
// application. No document of the service comes anywhere near this depth.
constexpr size_t kMaxPipelineDepth = 256;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string too_deep() {
  return fmt::format("zu tief verschachtelt (mehr als {} Ebenen)", kMaxPipelineDepth);
}

// Whether arrays and objects in the text nest deeper than `limit` (strings skipped).
bool nests_deeper_than(std::string_view text, size_t limit) {
  std::ptrdiff_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > static_cast<std::ptrdiff_t>(limit)) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// `padded`: the SIMDJSON_PADDING bytes after the text are readable, so the parser
// reads it where it is instead of copying it first.
std::expected<std::shared_ptr<const simdjson::dom::document>, simdjson::error_code> parse_tape(
    std::string_view text, size_t max_depth, bool padded) {
  simdjson::dom::parser parser;
  if (auto e = parser.allocate(text.size(), max_depth); e != simdjson::SUCCESS) {
    return std::unexpected(e);
  }
  auto doc = std::make_shared<simdjson::dom::document>();
  auto parsed = parser.parse_into_document(*doc, text.data(), text.size(), !padded);
  if (parsed.error() != simdjson::SUCCESS) return std::unexpected(parsed.error());
  return doc;
}

// Whether arrays and objects below `e` (itself at `depth`) nest deeper than the bound.
bool containers_deeper_than(simdjson::dom::element e, size_t depth, size_t limit) {
  if (e.type() == element_type::ARRAY) {
    if (depth > limit) return true;
    const simdjson::dom::array items = e.get_array().value_unsafe();
    for (simdjson::dom::element item : items) {
      if (containers_deeper_than(item, depth + 1, limit)) return true;
    }
  } else if (e.type() == element_type::OBJECT) {
    if (depth > limit) return true;
    const simdjson::dom::object fields = e.get_object().value_unsafe();
    for (simdjson::dom::key_value_pair field : fields) {
      if (containers_deeper_than(field.value, depth + 1, limit)) return true;
    }
  }
  return false;
}

// The bound counts arrays and objects only. simdjson's depth also counts a value
// inside the innermost one, so a document it finds one level too deep is parsed again
// with one level more and its containers counted.
std::expected<std::shared_ptr<const simdjson::dom::document>, simdjson::error_code> parse_bounded(
    std::string_view text, bool padded) {
  auto tape = parse_tape(text, kMaxPipelineDepth, padded);
  if (tape || tape.error() != simdjson::DEPTH_ERROR) return tape;
  tape = parse_tape(text, kMaxPipelineDepth + 1, padded);
  if (tape && containers_deeper_than((*tape)->root(), 1, kMaxPipelineDepth)) {
    return std::unexpected(simdjson::DEPTH_ERROR);
  }
  return tape;
}

// Whether the parser stopped at an integer beyond 64 bits: simdjson 3.0 calls that a
// NUMBER_ERROR; later releases (3.12 in Debian 13, Homebrew's 4.x) a BIGINT_ERROR,
// a name 3.0 lacks.
template <typename Error>
bool integer_too_big(Error e) {
  if constexpr (requires { Error::BIGINT_ERROR; }) {
    if (e == Error::BIGINT_ERROR) return true;
  }
  return e == Error::NUMBER_ERROR;
}

nlohmann::json to_tree(simdjson::dom::element e) {
  switch (e.type()) {
    case element_type::ARRAY: {
      nlohmann::json array = nlohmann::json::array();
      const simdjson::dom::array items = e.get_array().value_unsafe();
      for (simdjson::dom::element item : items) array.push_back(to_tree(item));
      return array;
    }
    case element_type::OBJECT: {
      // A map sorted by key; assigning again keeps the last of repeated keys.
      nlohmann::json object = nlohmann::json::object();
      const simdjson::dom::object fields = e.get_object().value_unsafe();
      for (simdjson::dom::key_value_pair field : fields) {
        object[std::string(field.key)] = to_tree(field.value);
      }
      return object;
    }
    case element_type::INT64: return e.get_int64().value_unsafe();
    case element_type::UINT64: return e.get_uint64().value_unsafe();
    case element_type::DOUBLE: return e.get_double().value_unsafe();
    case element_type::STRING: return std::string(e.get_string().value_unsafe());
    case element_type::BOOL: return e.get_bool().value_unsafe();
    case element_type::NULL_VALUE: return nullptr;
    // simdjson 4's BIGINT (a big integer kept as its digits) only comes with a parser
    // option this reader leaves off: such integers take the general parser's way.
    default: break;
  }
  return nullptr;
}

std::expected<PipelineJson, std::string> parse_document(std::string_view body, bool padded) {
  std::string_view text = body;
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());

  auto tape = parse_bounded(text, padded);
  if (tape) return PipelineJson(std::move(*tape), body.size());
  if (tape.error() == simdjson::DEPTH_ERROR) return std::unexpected(too_deep());
  // A NUL byte is never part of a JSON text (the general parser would stop reading
  // at one, as at the end of the input).
  if (!integer_too_big(tape.error()) || body.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string(simdjson::error_message(tape.error())));
  }

  // simdjson takes no integer beyond 64 bits; JSON allows them, and they read as
  // doubles. Such a document (rare) goes through the general parser and back as text
  // with those numbers written as doubles.
  if (nests_deeper_than(body, kMaxPipelineDepth)) return std::unexpected(too_deep());
  nlohmann::json tree;
  try {
    tree = nlohmann::json::parse(body.begin(), body.end());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  const std::string rewritten = tree.dump();
  tape = parse_bounded(rewritten, false);
  if (!tape) return std::unexpected(std::string(simdjson::error_message(tape.error())));
  return PipelineJson(std::move(*tape), body.size());
}

// A body that is no longer needed, parsed where it lies.
std::expected<PipelineJson, std::string> parse_body(std::string&& body) {
  // The client leaves room for the padding (see PipelineReader::create); a body from
  // elsewhere costs at most one copy here.
  body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  return parse_document(body, true);
}

}  // namespace

bool PipelineValue::is_number() const {
  if (!element_) return false;
  const element_type t = element_->type();
  return t == element_type::INT64 || t == element_type::UINT64 || t == element_type::DOUBLE;
}

std::string_view PipelineValue::text() const {
  return is_string() ? element_->get_string().value_unsafe() : std::string_view();
}

std::size_t PipelineValue::size() const {
  if (!is_array()) return 0;
  const simdjson::dom::array items = element_->get_array().value_unsafe();
  // The tape keeps the count in 24 bits: from 0xFFFFFF on, the elements are counted.
  constexpr std::size_t kSaturated = 0xFFFFFF;
  if (const std::size_t n = items.size(); n < kSaturated) return n;
  std::size_t n = 0;
  for ([[maybe_unused]] simdjson::dom::element item : items) ++n;
  return n;
}

PipelineValue PipelineJson::root() const {
  return doc_ ? PipelineValue(doc_->root()) : PipelineValue();
}

std::string PipelineReadError::message() const {
  return fmt::format("{}{}: {}", path, kind == Kind::NotJson ? " JSON" : "", text);
}

std::expected<PipelineReader, std::string> PipelineReader::create(std::string_view pipeline_url) {
  HttpClientOptions options{kPipelineTimeout, kMaxPipelineBody};
  options.body_spare = simdjson::SIMDJSON_PADDING;
  auto client = HttpClient::create(options);
  if (!client) return std::unexpected(client.error());
  return PipelineReader(std::move(*client), pipeline_url);
}

PipelineReader::PipelineReader(std::unique_ptr<HttpClient> client, std::string_view pipeline_url)
    : client_(std::move(client)), base_(pipeline_url) {}

std::expected<PipelineJson, PipelineReadError> PipelineReader::read(std::string_view path,
                                                                    StopToken stop) {
  using Kind = PipelineReadError::Kind;
  HttpRequest request;
  request.url = join_url(base_, path);
  auto response = client_->send(request, stop);
  if (!response) return std::unexpected(PipelineReadError{Kind::Exchange, std::string(path), response.error()});
  if (!response->body) {
    return std::unexpected(PipelineReadError{Kind::Exchange, std::string(path), response->body.error()});
  }
  auto doc = parse_body(std::move(*response->body));
  if (!doc) return std::unexpected(PipelineReadError{Kind::NotJson, std::string(path), doc.error()});
  return std::move(*doc);
}

std::expected<PipelineJson, std::string> parse_pipeline_json(std::string_view body) {
  return parse_document(body, false);
}

PipelineValue lookup(const PipelineJson& value, std::string_view key) { return lookup(value.root(), key); }

PipelineValue lookup(PipelineValue value, std::string_view key) {
  // The last of repeated keys wins, as in a map filled in document order.
  PipelineValue found;
  value.for_each_field([&](std::string_view name, PipelineValue field) {
    if (name == key) found = field;
  });
  return found;
}

std::uint64_t read_count(PipelineValue value) {
  // simdjson reads "3.0", "1e2" as doubles, and an integer as int64 while it fits,
  // as uint64 above; integers beyond 2^64−1 arrive as doubles (see the parser).
  if (!value) return 0;
  const simdjson::dom::element e = *value.element();
  switch (e.type()) {
    case element_type::UINT64: return e.get_uint64().value_unsafe();
    case element_type::INT64: {
      const std::int64_t n = e.get_int64().value_unsafe();
      return n > 0 ? static_cast<std::uint64_t>(n) : 0;
    }
    default: return 0;
  }
}

std::string read_text(PipelineValue value, std::string_view fallback) {
  return std::string(value.is_string() ? value.text() : fallback);
}

std::string compact_json(PipelineValue value) {
  if (!value) return "null";
  return to_tree(*value.element()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quorvel
