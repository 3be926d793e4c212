/*
 * Sends the readiness poll to the dashboard and decodes JSON answers into typed records, all or
 * nothing. A decoder parses the body, reads the fields through a `FieldReader`, and asks it for an
 * error only at the end, before the record is returned. `poll_instance_info` sorts the result of
 * one exchange into the poll outcomes, and `dashboard_client_options` ties a client's warning to
 * the page's log.
 */
#include "dashboard/dashboard_api.h"

#include <fmt/format.h>

#include "core/events.h"

namespace quorvel {
namespace {

// Reads the fields of one JSON object and keeps the first problem; a record is only
// built when there was none.
class FieldReader {
 public:
  // Keeps only a reference: the parsed document must outlive the reader and the pointers
  // `optional_object` returns.
  explicit FieldReader(const Json& object) : object_(object) {}

  std::string required_string(const std::string& key) {
    const Json* v = find(key);
    if (!v) {
      fail(fmt::format("Feld `{}` fehlt", key));
      return {};
    }
    // The comma operator records the error, then yields an empty placeholder; it means nothing
    // until `error()` has been checked.
    if (!v->is_string()) return wrong_type(key), std::string();
    return v->get<std::string>();
  }

  std::optional<std::string> optional_string(const std::string& key) {
    const Json* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) return wrong_type(key), std::nullopt;
    return v->get<std::string>();
  }

  // Any JSON number, integers included.
  std::optional<double> optional_double(const std::string& key) {
    const Json* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_number()) return wrong_type(key), std::nullopt;
    return v->get<double>();
  }

  // A non-negative integer; fractions (even 5.0) and negative numbers are refused.
  std::optional<std::uint64_t> optional_u64(const std::string& key) {
    const Json* v = find(key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    // True for signed and unsigned integers alike, so the sign is tested before the cast: -1 would
    // otherwise become 18446744073709551615. A 5.0 is held as a float and falls through to the
    // type error.
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
      return static_cast<std::uint64_t>(v->get<std::int64_t>());
    }
    return wrong_type(key), std::nullopt;
  }

  // The nested object, or nullptr when absent (missing or null).
  const Json* optional_object(const std::string& key) {
    const Json* v = find(key);
    if (!v) return nullptr;
    if (!v->is_object()) return wrong_type(key), nullptr;
    return v;
  }

  void fail(std::string message) {
    // The first failure wins, so the order of reads decides the message: with `state` missing and
    // `gpu` a number, the text names `state`.
    if (!error_) error_ = std::move(message);
  }
  const std::optional<std::string>& error() const { return error_; }

 private:
  // Missing and null are the same: absent.
  const Json* find(const std::string& key) const {
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void wrong_type(const std::string& key) { fail(fmt::format("Feld `{}` hat den falschen Typ", key)); }

  const Json& object_;
  std::optional<std::string> error_;
};

std::expected<Json, std::string> parse_object(std::string_view body) {
  auto doc = parse_json_strict(body);
  if (!doc) return std::unexpected(doc.error());
  // Valid JSON such as `[]` or `"ready"` stops here, so the readers only look up keys in an
  // object.
  if (!doc->is_object()) return std::unexpected("kein JSON-Objekt");
  return doc;
}

StatusResponseProgress read_progress(FieldReader& outer, const Json& object) {
  FieldReader r(object);
  StatusResponseProgress p;
  p.actual_status = r.optional_string("actual_status");
  p.status_msg = r.optional_string("status_msg");
  p.disk_usage = r.optional_double("disk_usage");
  p.disk_space = r.optional_double("disk_space");
  p.cpu_util = r.optional_double("cpu_util");
  p.gpu_util = r.optional_double("gpu_util");
  p.inet_down = r.optional_double("inet_down");
  p.start_date = r.optional_double("start_date");
  // A nested failure fails the outer record too, with its place in front, as in "progress: Feld
  // `cpu_util` hat den falschen Typ". The partly filled value returned below is then dropped by
  // the caller.
  if (r.error()) outer.fail(fmt::format("progress: {}", *r.error()));
  return p;
}

}  // namespace

std::expected<InstanceInfo, std::string> decode_instance_info(std::string_view body) {
  auto doc = parse_object(body);
  if (!doc) return std::unexpected(doc.error());
  FieldReader r(*doc);
  InstanceInfo info;
  info.state = r.required_string("state");
  info.rtmp_url = r.optional_string("rtmp_url");
  if (r.error()) return std::unexpected(*r.error());
  return info;
}

std::expected<StatusResponse, std::string> decode_status_response(std::string_view body) {
  auto doc = parse_object(body);
  if (!doc) return std::unexpected(doc.error());
  FieldReader r(*doc);
  StatusResponse status;
  status.state = r.required_string("state");
  status.instance_id = r.optional_u64("instance_id");
  status.gpu = r.optional_string("gpu");
  status.detail = r.optional_string("detail");
  // Missing or null leaves `progress` absent, while an empty object gives a present record whose
  // fields are all absent.
  if (const Json* progress = r.optional_object("progress")) {
    status.progress = read_progress(r, *progress);
  }
  if (r.error()) return std::unexpected(*r.error());
  return status;
}

HttpClientOptions dashboard_client_options(App& app, std::chrono::milliseconds timeout) {
  HttpClientOptions options{.total_timeout = timeout};
  // The callback holds `app` by reference, so the App must outlive every client built with these
  // options.
  options.on_credentials_withheld = [&app](const std::string& origin) {
    emit_log(app, "warn",
             fmt::format("Dashboard leitet auf {} um — Token/PIN dorthin nicht gesendet, "
                         "Dashboard-URL prüfen",
                         origin));
  };
  return options;
}

PollOutcome poll_instance_info(HttpClient& client, const Config& cfg, StopToken stop) {
  HttpRequest request;
  request.url = join_url(cfg.dashboard_url, kInstanceInfoPath);
  request.headers.push_back({std::string(kBridgeTokenHeader), cfg.bridge_token, true});
  auto response = client.send(request, stop);
  // The order of the checks sets the outcome: no response first, then status, then body. A 404
  // with an unreadable body is thus PollStatus{404}, not PollBadBody.
  if (!response) return PollNoResponse{response.error()};
  if (response->status < 200 || response->status > 299) return PollStatus{response->status};
  if (!response->body) return PollBadBody{};
  auto info = decode_instance_info(*response->body);
  // The decoder's text is dropped here, since PollBadBody carries no detail.
  if (!info) return PollBadBody{};
  // Any `state` string counts as an answer, "ready" or not; telling them apart is left to the
  // caller.
  return *std::move(info);
}

}  // namespace quorvel
