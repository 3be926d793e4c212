// The settings decoders: config.json as read at start-up and the `cfg` argument of
// `save_config`, plus both round trips (the file text, and get_config's JSON sent back).
#include <cstdint>

#include "core/config.h"
#include "fuzz_support.h"

using namespace quorvel;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto from_file = config_from_text(text, ConfigSource::File);
  const auto from_argument = config_from_text(text, ConfigSource::Argument);

  // The two readings differ only in that the argument requires `bridge_token`.
  if (from_argument) {
    require(from_file && *from_file == *from_argument, "argument accepted, file reading differs");
  }
  if (!from_file) return 0;
  const Config& cfg = *from_file;

  // Whatever decodes came from a strictly parsed object of well-formed text.
  for (const std::string* field : {&cfg.local_rtmp, &cfg.dashboard_url, &cfg.pipeline_url,
                                   &cfg.bridge_token, &cfg.admin_pin}) {
    require(fuzz::is_utf8(*field), "decoded field is not UTF-8");
  }

  // config.json: the four file keys come back exactly; the secrets never enter the file.
  const std::string file = config_file_text(cfg);
  const auto reread = config_from_text(file, ConfigSource::File);
  require(reread.has_value(), "config.json text does not decode");
  Config without_secrets = cfg;
  without_secrets.bridge_token.clear();
  without_secrets.admin_pin.clear();
  require(*reread == without_secrets, "config.json round trip changed the settings");
  require(config_file_text(*reread) == file, "config.json text is not stable");
  const auto file_doc = parse_json_strict(file);
  require(file_doc && file_doc->size() == 4, "config.json must hold exactly four keys");

  // The page gets config_to_json from get_config and sends it back as `cfg`.
  const auto returned = config_from_text(dump_compact(config_to_json(cfg)), ConfigSource::Argument);
  require(returned && *returned == cfg, "get_config JSON is not accepted back unchanged");
  return 0;
}
