// The dashboard's answer records: `InstanceInfo` (readiness poll), `StatusResponse`
// with `StatusResponseProgress`, and the "vastai-progress" payload built from it.
// Each decode is checked against an independent reading of the record tables.
#include <array>
#include <cstdint>

#include "dashboard/dashboard_api.h"
#include "dashboard/instance_control.h"
#include "fuzz_support.h"

using namespace quorvel;
using fuzz::require;

namespace {

// Puts one fuzz input through both dashboard decoders and compares each result with a second
// verdict worked out here from the parsed JSON. The entry point parses the body once and hands the
// text and the document to both checks. Each check first compares accept or refuse, then the
// decoded values of an accepted body. The status check goes on to build the event payload, compare
// it with the source document and read its serialised form back. A broken property ends the run
// through require.
enum class Kind { String, Number, Unsigned, Object };

struct Field {
  const char* key;
  Kind kind;
};

// Missing and null are absent; anything else must have the field's type.
bool acceptable(const Json& object, const Field& f) {
  auto it = object.find(f.key);
  if (it == object.end() || it->is_null()) return true;
  switch (f.kind) {
    case Kind::String: return it->is_string();
    case Kind::Number: return it->is_number();
    // "-0" is an integer of value 0, so it counts as unsigned.
    case Kind::Unsigned:
      // 7 passes the first test and -0 the second, while -7 and 7.0 fail both.
      return it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() == 0);
    case Kind::Object: return it->is_object();
  }
  return false;
}

// The contains test must come first, because indexing a const document by a missing key is
// undefined.
bool has_state(const Json& doc) { return doc.contains("state") && doc["state"].is_string(); }

// Folds missing and null into nullptr. The pointer leads into the document, so it is good only
// while that lives.
const Json* present(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

constexpr std::array<Field, 8> kProgress{{{"actual_status", Kind::String},
                                          {"status_msg", Kind::String},
                                          {"disk_usage", Kind::Number},
                                          {"disk_space", Kind::Number},
                                          {"cpu_util", Kind::Number},
                                          {"gpu_util", Kind::Number},
                                          {"inet_down", Kind::Number},
                                          {"start_date", Kind::Number}}};

constexpr std::array<const char*, 11> kPayloadKeys{
    "vastai_state", "instance_id", "gpu",      "detail",     "disk_usage", "disk_space",
    "cpu_util",     "gpu_util",    "inet_down", "status_msg", "start_date"};

void check_instance_info(std::string_view body, const std::expected<Json, std::string>& doc) {
  const auto info = decode_instance_info(body);
  // The order matters: the document is read only if parsing succeeded, and its members only if it
  // is an object. A failed parse gives false, so the decoder must refuse that body too.
  const bool expected = doc && doc->is_object() && has_state(*doc) &&
                        acceptable(*doc, {"rtmp_url", Kind::String});
  require(info.has_value() == expected, "InstanceInfo accepted/refused against the rules");
  if (!info) return;
  require(info->state == (*doc)["state"].get<std::string>(), "InstanceInfo state changed");
  const Json* url = present(*doc, "rtmp_url");
  // An empty string counts as present and must come back as a set value, not as an absent one.
  require(url ? info->rtmp_url == url->get<std::string>() : !info->rtmp_url,
          "InstanceInfo rtmp_url changed");
}

void check_status(std::string_view body, const std::expected<Json, std::string>& doc) {
  const auto status = decode_status_response(body);
  bool expected = doc && doc->is_object() && has_state(*doc);
  if (expected) {
    for (Field f : {Field{"instance_id", Kind::Unsigned}, Field{"gpu", Kind::String},
                    Field{"detail", Kind::String}, Field{"progress", Kind::Object}}) {
      expected = expected && acceptable(*doc, f);
    }
    // Testing expected again ensures that p is an object before its members are looked up.
    if (const Json* p = present(*doc, "progress"); expected && p) {
      for (const Field& f : kProgress) expected = expected && acceptable(*p, f);
    }
  }
  require(status.has_value() == expected, "StatusResponse accepted/refused against the rules");
  if (!status) return;

  // The event payload: eleven keys in their order, values copied as decoded.
  const Json payload = to_json(progress_from(*status));
  // The size goes first so that the index in the loop below cannot run past the key table.
  require(payload.size() == kPayloadKeys.size(), "payload must have eleven keys");
  size_t i = 0;
  for (const auto& [key, value] : payload.items()) {
    require(key == kPayloadKeys[i++], "payload keys out of order");
  }
  require(payload["vastai_state"] == (*doc)["state"], "vastai_state not copied");
  for (const char* key : {"instance_id", "gpu", "detail"}) {
    const Json* v = present(*doc, key);
    require(v ? payload[key] == *v : payload[key].is_null(), "top-level value not copied");
  }
  const Json* progress = present(*doc, "progress");
  for (const char* key : {"disk_usage", "disk_space", "cpu_util", "gpu_util", "inet_down",
                          "status_msg", "start_date"}) {
    // Without a progress object all seven keys must still be in the payload, each null.
    const Json* v = progress ? present(*progress, key) : nullptr;
    if (!v) {
      require(payload[key].is_null(), "absent figure not null");
    } else if (v->is_string()) {
      require(payload[key] == *v, "status_msg not copied");
    } else {
      // Compared as double, so an integer 40 in the body matches 40.0 in the payload.
      require(payload[key].get<double>() == v->get<double>(), "figure changed on the way");
    }
  }
  // What the page receives must parse back to the same payload.
  const auto sent = parse_json_strict(dump_compact(payload));
  require(sent && *sent == payload, "payload does not survive serialisation");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::as_text(data, size);
  const auto doc = parse_json_strict(body);
  check_instance_info(body, doc);
  check_status(body, doc);
  return 0;
}
