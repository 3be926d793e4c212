#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "mounts.h"
#include "test_support.h"

namespace quorvel {

void PrintTo(const Config& c, std::ostream* os) { *os << dump_compact(config_to_json(c)); }

namespace {

using test::TestApp;

std::filesystem::path file_of(TestApp& t) { return *config_path(t.app); }

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

struct LoadCase {
  const char* name;
  std::optional<std::string> file;  // nullopt: no file
  std::map<std::string, std::string, std::less<>> stored;
  Config expected;
  std::optional<std::string> file_after;  // nullopt: the file is left exactly as it was
};

Config with(std::function<void(Config&)> change) {
  Config c = Config::defaults();
  change(c);
  return c;
}

class LoadConfig : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadConfig, FollowsTheReadingRules) {
  const LoadCase& c = GetParam();
  TestApp t;
  t.credentials.entries = c.stored;
  if (c.file) test::write_text(file_of(t), *c.file);

  Config loaded = load_config(t.app);

  EXPECT_EQ(config_to_json(loaded), config_to_json(c.expected));
  if (!c.file) {
    EXPECT_FALSE(std::filesystem::exists(file_of(t))) << "loading must not create the file";
  } else {
    EXPECT_EQ(test::read_text(file_of(t)), c.file_after.value_or(*c.file));
  }
  EXPECT_TRUE(t.shell.events().empty()) << "loading is silent";
}

const std::string kFourKeys =
    "{\n  \"local_rtmp\": \"rtmp://127.0.0.1/live/obs\",\n  \"dashboard_url\": "
    "\"https://dash.example/\",\n  \"pipeline_url\": \"https://pipe.example\",\n  "
    "\"ffmpeg_path\": null\n}";

INSTANTIATE_TEST_SUITE_P(
    Table, LoadConfig,
    ::testing::Values(
        LoadCase{"no_file_no_secrets", std::nullopt, {}, Config::defaults(), {}},
        LoadCase{"no_file_secrets_from_store",
                 std::nullopt,
                 {{"bridge_token", "tok"}, {"admin_pin", "1234"}},
                 with([](Config& c) {
                   c.bridge_token = "tok";
                   c.admin_pin = "1234";
                 }),
                 {}},
        LoadCase{"two_keys",
                 R"({"local_rtmp":"rtmp://a/live/x","dashboard_url":"https://d"})",
                 {{"bridge_token", "tok"}},
                 with([](Config& c) {
                   c.local_rtmp = "rtmp://a/live/x";
                   c.dashboard_url = "https://d";
                   c.bridge_token = "tok";
                 }),
                 {}},
        LoadCase{"four_keys_trailing_slash_kept", kFourKeys, {},
                 with([](Config& c) {
                   c.local_rtmp = "rtmp://127.0.0.1/live/obs";
                   c.dashboard_url = "https://dash.example/";
                   c.pipeline_url = "https://pipe.example";
                 }),
                 {}},
        LoadCase{"six_keys_moves_secrets_and_rewrites",
                 R"({"local_rtmp":"rtmp://127.0.0.1/live/obs","dashboard_url":"https://dash.example/",
                     "pipeline_url":"https://pipe.example","bridge_token":"secret-token",
                     "admin_pin":"9876","ffmpeg_path":null})",
                 {},
                 with([](Config& c) {
                   c.local_rtmp = "rtmp://127.0.0.1/live/obs";
                   c.dashboard_url = "https://dash.example/";
                   c.pipeline_url = "https://pipe.example";
                   c.bridge_token = "secret-token";
                   c.admin_pin = "9876";
                 }),
                 kFourKeys},
        LoadCase{"six_keys_stored_entry_wins",
                 R"({"local_rtmp":"","dashboard_url":"https://d","bridge_token":"old","admin_pin":""})",
                 {{"bridge_token", "new"}},
                 with([](Config& c) {
                   c.dashboard_url = "https://d";
                   c.bridge_token = "new";
                 }),
                 "{\n  \"local_rtmp\": \"\",\n  \"dashboard_url\": \"https://d\",\n  "
                 "\"pipeline_url\": \"" + default_pipeline_url() + "\",\n  \"ffmpeg_path\": null\n}"},
        LoadCase{"null_token_invalidates_file",
                 R"({"local_rtmp":"rtmp://x","dashboard_url":"https://d","bridge_token":null})", {},
                 Config::defaults(), {}},
        LoadCase{"missing_dashboard_url_invalidates_file", R"({"local_rtmp":"rtmp://x"})", {},
                 Config::defaults(), {}},
        LoadCase{"extra_keys_ignored",
                 R"({"theme":"dark","local_rtmp":"rtmp://x","dashboard_url":"https://d","n":[1,{"a":2}]})",
                 {},
                 with([](Config& c) {
                   c.local_rtmp = "rtmp://x";
                   c.dashboard_url = "https://d";
                 }),
                 {}},
        LoadCase{"repeated_key_invalidates_file",
                 R"({"local_rtmp":"a","local_rtmp":"b","dashboard_url":"https://d"})", {},
                 Config::defaults(), {}},
        LoadCase{"repeated_key_in_ignored_value_invalidates_file",
                 R"({"local_rtmp":"a","dashboard_url":"https://d","x":{"k":1,"k":2}})", {},
                 Config::defaults(), {}},
        LoadCase{"number_for_string_invalidates_file", R"({"local_rtmp":5,"dashboard_url":"https://d"})",
                 {}, Config::defaults(), {}},
        LoadCase{"null_pipeline_url_invalidates_file",
                 R"({"local_rtmp":"a","dashboard_url":"d","pipeline_url":null})", {}, Config::defaults(),
                 {}},
        LoadCase{"number_ffmpeg_path_invalidates_file",
                 R"({"local_rtmp":"a","dashboard_url":"d","ffmpeg_path":1})", {}, Config::defaults(), {}},
        LoadCase{"not_an_object", R"(["local_rtmp"])", {}, Config::defaults(), {}},
        LoadCase{"two_documents", R"({"local_rtmp":"a","dashboard_url":"d"} {})", {}, Config::defaults(),
                 {}},
        LoadCase{"empty_file", "", {}, Config::defaults(), {}},
        LoadCase{"empty_ffmpeg_path_stays_empty",
                 R"({"local_rtmp":"a","dashboard_url":"d","ffmpeg_path":""})", {},
                 with([](Config& c) {
                   c.local_rtmp = "a";
                   c.dashboard_url = "d";
                   c.ffmpeg_path = "";
                 }),
                 {}},
        LoadCase{"non_ascii_and_whitespace",
                 "\n  {\"local_rtmp\":\"rtmp://bühne/live/ü\",\"dashboard_url\":\"https://d\"}  \n", {},
                 with([](Config& c) {
                   c.local_rtmp = "rtmp://bühne/live/ü";
                   c.dashboard_url = "https://d";
                 }),
                 {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoadConfig, LockedStoreKeepsFileSecretsAndDeletesNothing) {
  TestApp t;
  const std::string six =
      R"({"local_rtmp":"a","dashboard_url":"d","bridge_token":"file-token","admin_pin":""})";
  test::write_text(file_of(t), six);
  t.credentials.entries = {{"admin_pin", "stored-pin"}};
  t.credentials.read_error = "Schlüsselbund ist gesperrt";

  Config loaded = load_config(t.app);

  EXPECT_EQ(loaded.bridge_token, "file-token");
  EXPECT_EQ(loaded.admin_pin, "");
  EXPECT_EQ(t.credentials.writes, 0) << "an unreadable store must not be written blindly";
  EXPECT_EQ(t.credentials.entries.at("admin_pin"), "stored-pin");
  EXPECT_EQ(test::read_text(file_of(t)), six) << "the secrets stay in the file for the next try";
}

TEST(LoadConfig, FailedMoveKeepsSecretsInTheFile) {
  TestApp t;
  const std::string six = R"({"local_rtmp":"a","dashboard_url":"d","bridge_token":"tok"})";
  test::write_text(file_of(t), six);
  t.credentials.write_error = "kein Secret Service";

  Config loaded = load_config(t.app);

  EXPECT_EQ(loaded.bridge_token, "tok");
  EXPECT_EQ(test::read_text(file_of(t)), six);
}

TEST(ConfigFile, TextIsByteExact) {
  Config c = Config::defaults();
  c.local_rtmp = "rtmp://bühne/live/\"x\"";
  c.dashboard_url = "https://dash/";
  c.pipeline_url = "https://pipe";
  c.bridge_token = "never-in-file";
  c.admin_pin = "never-either";
  EXPECT_EQ(config_file_text(c),
            "{\n  \"local_rtmp\": \"rtmp://bühne/live/\\\"x\\\"\",\n  \"dashboard_url\": "
            "\"https://dash/\",\n  \"pipeline_url\": \"https://pipe\",\n  \"ffmpeg_path\": null\n}");
  c.ffmpeg_path = "/opt/ffmpeg";
  EXPECT_EQ(config_file_text(c),
            "{\n  \"local_rtmp\": \"rtmp://bühne/live/\\\"x\\\"\",\n  \"dashboard_url\": "
            "\"https://dash/\",\n  \"pipeline_url\": \"https://pipe\",\n  \"ffmpeg_path\": "
            "\"/opt/ffmpeg\"\n}");
}

TEST(ConfigArgument, TokenRequiredPinOptional) {
  EXPECT_FALSE(config_from_text(R"({"local_rtmp":"a","dashboard_url":"d"})", ConfigSource::Argument));
  auto ok = config_from_text(R"({"local_rtmp":"a","dashboard_url":"d","bridge_token":""})",
                             ConfigSource::Argument);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->admin_pin, "");
  EXPECT_EQ(ok->pipeline_url, default_pipeline_url());
}

TEST(SaveConfig, WritesFileAndSecretsThenMemory) {
  TestApp t;
  Config c = Config::defaults();
  c.local_rtmp = "rtmp://127.0.0.1/live/obs";
  c.bridge_token = "tok";
  c.admin_pin = "12 34";
  c.ffmpeg_path = "";

  ASSERT_TRUE(save_config(t.app, c));

  const std::string text = test::read_text(file_of(t));
  EXPECT_EQ(text, config_file_text(c));
  EXPECT_EQ(text.find("tok"), std::string::npos);
  EXPECT_EQ(text.find("12 34"), std::string::npos);
  EXPECT_EQ(t.credentials.entries.at("bridge_token"), "tok");
  EXPECT_EQ(t.credentials.entries.at("admin_pin"), "12 34");
  EXPECT_EQ(t.app.state().config.copy(), c);

  // An empty secret removes its entry; the reload sees the same settings.
  c.admin_pin = "";
  ASSERT_TRUE(save_config(t.app, c));
  EXPECT_FALSE(t.credentials.entries.contains("admin_pin"));
  EXPECT_EQ(load_config(t.app), c);
}

TEST(SaveConfig, ReadOnlyDirectoryFailsAndKeepsEverything) {
  TestApp t;
  Config old = Config::defaults();
  old.local_rtmp = "rtmp://old";
  ASSERT_TRUE(save_config(t.app, old));
  const std::string old_text = test::read_text(file_of(t));

  // Root ignores the mode bits: there the directory is bound read-only onto itself.
  const auto dir = file_of(t).parent_path();
  std::optional<test::ScopedMount> read_only;
  if (::geteuid() == 0) {
    read_only.emplace(test::ScopedMount::read_only(dir));
    if (!read_only->ok()) GTEST_SKIP() << "cannot make the directory read-only as root: " << read_only->error();
  } else {
    ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
  }
  Config next = old;
  next.local_rtmp = "rtmp://new";
  auto saved = save_config(t.app, next);
  const std::vector<std::string> names = names_in(dir);
  read_only.reset();
  ::chmod(dir.c_str(), 0755);

  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Schreiben fehlgeschlagen: ")) << saved.error();
  EXPECT_EQ(t.app.state().config.copy(), old);
  EXPECT_EQ(test::read_text(file_of(t)), old_text);
  EXPECT_EQ(names, std::vector<std::string>{"config.json"}) << "temporary file left behind";
}

TEST(SaveConfig, FileReplacedByADirectoryFailsAndKeepsEverything) {
  TestApp t;
  Config old = Config::defaults();
  old.local_rtmp = "rtmp://old";
  ASSERT_TRUE(save_config(t.app, old));
  Config next = old;
  next.local_rtmp = "rtmp://new";
  const auto dir = file_of(t).parent_path();

  // config.json replaced by a directory cannot be renamed over, also by root.
  const Config before = t.app.state().config.copy();
  std::filesystem::remove(file_of(t));
  std::filesystem::create_directory(file_of(t));
  auto saved = save_config(t.app, next);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Schreiben fehlgeschlagen: ")) << saved.error();
  EXPECT_GT(saved.error().size(), std::string("Schreiben fehlgeschlagen: ").size());
  EXPECT_EQ(t.app.state().config.copy(), before);
  EXPECT_TRUE(std::filesystem::is_directory(file_of(t)));
  for (auto& entry : std::filesystem::directory_iterator(dir)) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << "temporary file left behind";
  }
}

TEST(SaveConfig, CredentialFailureKeepsMemory) {
  TestApp t;
  t.credentials.write_error = "Zeitüberschreitung beim Schlüsselbund";
  Config c = Config::defaults();
  c.bridge_token = "tok";
  auto saved = save_config(t.app, c);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Schreiben fehlgeschlagen: Zeitüberschreitung beim Schlüsselbund");
  EXPECT_EQ(t.app.state().config.copy(), Config::defaults());
}

}  // namespace
}  // namespace quorvel
