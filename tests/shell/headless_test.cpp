// The command surface through quorvel-headless, the JSON-lines tool that runs the
// application's own set-up step and command table.
#include <gtest/gtest.h>

#include "json_lines_child.h"
#include "private_keyring.h"
#include "test_support.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using test::JsonLinesChild;

// Each test gets its own configuration directory and Secret Service.
class Headless : public ::testing::Test {
 protected:
  test::PrivateKeyring keyring;
  test::TempDir dir;
  test::ScopedEnv env{{"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                      {"TMPDIR", dir.path().string()},
                      {"HOME", dir.path().string()}};
  std::filesystem::path config_file() const {
    return dir.path() / "config" / "com.quorvel.bridge" / "config.json";
  }
  std::unique_ptr<JsonLinesChild> start() {
    return std::make_unique<JsonLinesChild>(QUORVEL_HEADLESS, std::vector<std::string>{});
  }
};

Json cfg_with(std::initializer_list<std::pair<const char*, Json>> changes) {
  Json cfg = {{"local_rtmp", "rtmp://127.0.0.1/live/obs"},
              {"dashboard_url", "https://dash.example/"},
              {"pipeline_url", "https://pipe.example"},
              {"bridge_token", "tok-123"},
              {"admin_pin", "1 2;3"},
              {"ffmpeg_path", nullptr}};
  for (auto& [k, v] : changes) cfg[k] = v;
  return cfg;
}

TEST_F(Headless, GetConfigRightAfterStartGivesDefaults) {
  auto child = start();
  auto reply = child->request({{"cmd", "get_config"}, {"args", Json::object()}});
  ASSERT_TRUE(reply);
  ASSERT_EQ((*reply)["ok"], true) << reply->dump();
  const Json& v = (*reply)["value"];
  std::vector<std::string> keys;
  for (auto& [k, _] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"local_rtmp", "dashboard_url", "pipeline_url", "bridge_token",
                                            "admin_pin", "ffmpeg_path"}));
  EXPECT_EQ(v["local_rtmp"], "");
  EXPECT_EQ(v["bridge_token"], "");
  EXPECT_EQ(v["admin_pin"], "");
  EXPECT_TRUE(v["ffmpeg_path"].is_null());
  EXPECT_TRUE(v["dashboard_url"].get<std::string>().starts_with("https://"));
  EXPECT_TRUE(v["pipeline_url"].get<std::string>().starts_with("https://"));
  EXPECT_FALSE(std::filesystem::exists(config_file())) << "no file until the first save";
}

TEST_F(Headless, UnknownAndWrongCaseNamesAreRefused) {
  auto child = start();
  for (const char* name : {"Get_Config", "GET_CONFIG", "get_config ", "getConfig", "nope", ""}) {
    auto reply = child->request({{"cmd", name}, {"args", Json::object()}});
    ASSERT_TRUE(reply) << name;
    EXPECT_EQ((*reply)["ok"], false) << name;
    EXPECT_EQ((*reply)["error"], std::string("Befehl `") + name + "` nicht gefunden");
  }
  // The refused "Save_Config" did not save anything.
  auto reply = child->request({{"cmd", "Save_Config"}, {"args", {{"cfg", cfg_with({})}}}});
  EXPECT_EQ((*reply)["ok"], false);
  EXPECT_FALSE(std::filesystem::exists(config_file()));
}

TEST_F(Headless, UndecodableArgumentsDoNotRunTheCommand) {
  auto child = start();
  const Json cases[] = {
      Json::object(),                                           // no cfg
      {{"cfg", "text"}},                                        // not an object
      {{"cfg", cfg_with({{"bridge_token", nullptr}})}},         // null token
      {{"cfg", cfg_with({{"local_rtmp", 5}})}},                 // wrong type
      {{"cfg", cfg_with({{"ffmpeg_path", false}})}},            // wrong type
      {{"cfg", [] { Json c = cfg_with({}); c.erase("bridge_token"); return c; }()}},  // token missing
      {{"cfg", [] { Json c = cfg_with({}); c.erase("dashboard_url"); return c; }()}},
  };
  for (const Json& args : cases) {
    auto reply = child->request({{"cmd", "save_config"}, {"args", args}});
    ASSERT_TRUE(reply) << args.dump();
    EXPECT_EQ((*reply)["ok"], false) << args.dump();
    EXPECT_TRUE((*reply)["error"].get<std::string>().starts_with("Ungültiges Argument `cfg`")) << reply->dump();
  }
  // A repeated key inside cfg (raw text, since a JSON library would merge it).
  child->send_raw(R"({"id":99,"cmd":"save_config","args":{"cfg":{"local_rtmp":"a","local_rtmp":"b","dashboard_url":"d","bridge_token":""}}})");
  auto dup = child->wait_for([](const Json& l) { return l.contains("id") && l["id"] == 99; });
  ASSERT_TRUE(dup);
  EXPECT_EQ((*dup)["ok"], false);
  // Non-object arguments for a command without arguments are refused too.
  auto bad = child->request({{"cmd", "get_config"}, {"args", Json::array()}});
  EXPECT_EQ((*bad)["ok"], false);

  EXPECT_FALSE(std::filesystem::exists(config_file()));
  auto reply = child->request({{"cmd", "get_config"}});
  EXPECT_EQ((*reply)["value"]["local_rtmp"], "") << "memory unchanged";
}

TEST_F(Headless, SaveKeepsSecretsOutOfTheFileAndSurvivesRestart) {
  {
    auto child = start();
    auto saved = child->request({{"cmd", "save_config"}, {"args", {{"cfg", cfg_with({{"ffmpeg_path", ""}})}}}});
    ASSERT_EQ((*saved)["ok"], true) << saved->dump();
    EXPECT_TRUE((*saved)["value"].is_null());
    auto got = child->request({{"cmd", "get_config"}});
    EXPECT_EQ((*got)["value"], cfg_with({{"ffmpeg_path", ""}}));
  }
  const std::string text = test::read_text(config_file());
  EXPECT_EQ(text,
            "{\n  \"local_rtmp\": \"rtmp://127.0.0.1/live/obs\",\n  \"dashboard_url\": \"https://dash.example/\",\n"
            "  \"pipeline_url\": \"https://pipe.example\",\n  \"ffmpeg_path\": \"\"\n}");

  // A new process reads the file and the keyring; an empty PIN then removes its entry.
  {
    auto child = start();
    auto got = child->request({{"cmd", "get_config"}});
    EXPECT_EQ((*got)["value"], cfg_with({{"ffmpeg_path", ""}}));
    auto saved = child->request({{"cmd", "save_config"}, {"args", {{"cfg", cfg_with({{"admin_pin", ""}})}}}});
    ASSERT_EQ((*saved)["ok"], true);
  }
  auto child = start();
  auto got = child->request({{"cmd", "get_config"}});
  EXPECT_EQ((*got)["value"]["admin_pin"], "");
  EXPECT_EQ((*got)["value"]["bridge_token"], "tok-123");
}

TEST_F(Headless, WithoutSecretServiceLoadsDefaultsAndSaveFailsClearly) {
  test::ScopedEnv no_bus{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvel-bus"}};
  auto child = start();
  auto got = child->request({{"cmd", "get_config"}});
  ASSERT_EQ((*got)["ok"], true);
  EXPECT_EQ((*got)["value"]["bridge_token"], "");
  auto saved = child->request({{"cmd", "save_config"}, {"args", {{"cfg", cfg_with({})}}}}, 60s);
  ASSERT_TRUE(saved) << "a missing Secret Service never hangs the save";
  EXPECT_EQ((*saved)["ok"], false);
  EXPECT_TRUE((*saved)["error"].get<std::string>().starts_with("Schreiben fehlgeschlagen: ")) << saved->dump();
  auto after = child->request({{"cmd", "get_config"}});
  EXPECT_EQ((*after)["value"]["local_rtmp"], "") << "memory unchanged after a failed save";
}

TEST_F(Headless, EndOfInputEndsIt) {
  auto child = start();
  ASSERT_TRUE(child->request({{"cmd", "get_config"}}));
  child->close_input();
  auto status = child->wait_exit(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

TEST_F(Headless, BadRequestLinesGetAnErrorReply) {
  auto child = start();
  child->send_raw("not json");
  auto reply = child->wait_for([](const Json& l) { return l.contains("ok"); });
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["ok"], false);
  EXPECT_TRUE((*reply)["id"].is_null());
  child->send_raw(R"({"id":7,"args":{}})");
  reply = child->wait_for([](const Json& l) { return l.contains("id") && l["id"] == 7; });
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["ok"], false);
}

}  // namespace
}  // namespace quorvel
