#include "report/pipeline_reader.h"

#include <fmt/format.h>

namespace quorvel {
namespace {

// A long session's transcripts run to megabytes; the client's general bound is lower.
constexpr size_t kMaxPipelineBody = size_t{256} << 20;

// Printing a value back (the /diag values in the report) recurses once per level, so a
// document nested a million levels deep would overflow the stack and end the
// application. No document of the service comes anywhere near this depth.
constexpr int kMaxPipelineDepth = 256;

// Whether arrays and objects in the text nest deeper than `limit` (strings skipped).
bool nests_deeper_than(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

std::string PipelineReadError::message() const {
  return fmt::format("{}{}: {}", path, kind == Kind::NotJson ? " JSON" : "", text);
}

std::expected<PipelineReader, std::string> PipelineReader::create(std::string_view pipeline_url) {
  auto client = HttpClient::create(kPipelineTimeout, kMaxPipelineBody);
  if (!client) return std::unexpected(client.error());
  return PipelineReader(std::move(*client), pipeline_url);
}

PipelineReader::PipelineReader(std::unique_ptr<HttpClient> client, std::string_view pipeline_url)
    : client_(std::move(client)), base_(pipeline_url) {}

std::expected<PipelineJson, PipelineReadError> PipelineReader::read(std::string_view path,
                                                                    std::stop_token stop) {
  using Kind = PipelineReadError::Kind;
  HttpRequest request;
  request.url = join_url(base_, path);
  auto response = client_->send(request, stop);
  if (!response) return std::unexpected(PipelineReadError{Kind::Exchange, std::string(path), response.error()});
  if (!response->body) {
    return std::unexpected(PipelineReadError{Kind::Exchange, std::string(path), response->body.error()});
  }
  auto doc = parse_pipeline_json(*response->body);
  if (!doc) return std::unexpected(PipelineReadError{Kind::NotJson, std::string(path), doc.error()});
  return std::move(*doc);
}

std::expected<PipelineJson, std::string> parse_pipeline_json(std::string_view body) {
  if (nests_deeper_than(body, kMaxPipelineDepth)) {
    return std::unexpected(fmt::format("zu tief verschachtelt (mehr als {} Ebenen)", kMaxPipelineDepth));
  }
  try {
    return PipelineJson::parse(body.begin(), body.end());
  } catch (const PipelineJson::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

const PipelineJson* lookup(const PipelineJson& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const PipelineJson* lookup(const PipelineJson* value, std::string_view key) {
  return value == nullptr ? nullptr : lookup(*value, key);
}

std::uint64_t read_count(const PipelineJson* value) {
  // nlohmann reads "3.0", "1e2" and integers beyond 2^64−1 as floats, and every
  // non-negative integer as unsigned, so only the unsigned kind is a count.
  if (value == nullptr || !value->is_number_unsigned()) return 0;
  return value->get<std::uint64_t>();
}

std::string read_text(const PipelineJson* value, std::string_view fallback) {
  if (value == nullptr || !value->is_string()) return std::string(fallback);
  return value->get<std::string>();
}

std::string compact_json(const PipelineJson& value) {
  return value.dump(-1, ' ', false, PipelineJson::error_handler_t::replace);
}

}  // namespace quorvel
