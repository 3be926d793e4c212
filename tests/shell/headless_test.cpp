// The command surface through quorvel-headless, the JSON-lines tool that runs the
// application's own set-up step and command table.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "dashboard_double.h"
#include "json_lines_child.h"
#include "platform/process.h"
#include "media.h"
#include "processes.h"
#include "private_keyring.h"
#include "silent_secret_service.h"
#include "test_support.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using test::JsonLinesChild;

// Each test gets its own configuration directory and Secret Service.
class Headless : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse, so the environment set below is
  // restored before the directory and the keyring go away.
  test::PrivateKeyring keyring;
  test::TempDir dir;
  // Has to follow `dir`, whose path its values are built from. Children inherit these variables,
  // so a started tool resolves its configuration, home and temporary files inside the test's
  // directory.
  test::ScopedEnv env{{"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                      {"TMPDIR", dir.path().string()},
                      {"HOME", dir.path().string()}};
  // Only computes the path and creates nothing, so a test can use its existence as proof that a
  // save did or did not reach the disk.
  std::filesystem::path config_file() const {
    return dir.path() / "config" / "com.quorvel.bridge" / "config.json";
  }
  // The child takes the environment as it is at this moment, so a test that replaces a variable or
  // the bus must do so before calling. Calling it again in one test gives a restart: the new
  // process finds the same directory and keyring.
  std::unique_ptr<JsonLinesChild> start() {
    return std::make_unique<JsonLinesChild>(QUORVEL_HEADLESS, std::vector<std::string>{});
  }
};

// A complete configuration with `changes` laid over it. A change can replace or add a key but not
// drop one: a null value leaves the key present, which is why the missing-key cases below erase it
// themselves. The PIN holds a space and a semicolon, so comparing the whole value also checks that
// those come back unchanged.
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
  // Collected as a list and compared whole, so an additional key, a missing key or a different
  // order fails. The expected order is not alphabetical.
  std::vector<std::string> keys;
  for (auto& [k, _] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"local_rtmp", "dashboard_url", "pipeline_url", "bridge_token",
                                            "admin_pin", "ffmpeg_path"}));
  EXPECT_EQ(v["local_rtmp"], "");
  EXPECT_EQ(v["bridge_token"], "");
  EXPECT_EQ(v["admin_pin"], "");
  EXPECT_TRUE(v["ffmpeg_path"].is_null());
  // For the two addresses only the scheme is pinned, so the default hosts can change without
  // touching this test.
  EXPECT_TRUE(v["dashboard_url"].get<std::string>().starts_with("https://"));
  EXPECT_TRUE(v["pipeline_url"].get<std::string>().starts_with("https://"));
  EXPECT_FALSE(std::filesystem::exists(config_file())) << "no file until the first save";
}

TEST_F(Headless, UnknownAndWrongCaseNamesAreRefused) {
  auto child = start();
  // Names have to match exactly: the list varies the case, adds a trailing space, uses another
  // spelling and ends with the empty name, for which the expected error is "Befehl `` nicht
  // gefunden".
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
  // The seven cases share one child, so a refusal must also leave it able to answer the next
  // request. Only the start of the error is compared, as the detail after it may differ by case.
  for (const Json& args : cases) {
    auto reply = child->request({{"cmd", "save_config"}, {"args", args}});
    ASSERT_TRUE(reply) << args.dump();
    EXPECT_EQ((*reply)["ok"], false) << args.dump();
    EXPECT_TRUE((*reply)["error"].get<std::string>().starts_with("Ungültiges Argument `cfg`")) << reply->dump();
  }
  // A repeated key inside cfg (raw text, since a JSON library would merge it).
  child->send_raw(R"({"id":99,"cmd":"save_config","args":{"cfg":{"local_rtmp":"a","local_rtmp":"b","dashboard_url":"d","bridge_token":""}}})");
  // The raw line bypasses request() and its numbering, so the test picks an id well above the ones
  // request() counts up from 1 and waits for it itself.
  auto dup = child->wait_for([](const Json& l) { return l.contains("id") && l["id"] == 99; });
  ASSERT_TRUE(dup);
  EXPECT_EQ((*dup)["ok"], false);
  // Non-object arguments for a command without arguments are refused too.
  auto bad = child->request({{"cmd", "get_config"}, {"args", Json::array()}});
  EXPECT_EQ((*bad)["ok"], false);

  EXPECT_FALSE(std::filesystem::exists(config_file()));
  // Sent without `args` at all, which get_config accepts, unlike the array above. Had one of the
  // refused saves with a usable `local_rtmp` taken effect, the value would be the RTMP address
  // from cfg_with instead of an empty string.
  auto reply = child->request({{"cmd", "get_config"}});
  EXPECT_EQ((*reply)["value"]["local_rtmp"], "") << "memory unchanged";
}

TEST_F(Headless, SaveKeepsSecretsOutOfTheFileAndSurvivesRestart) {
  {
    // The braces end this child before the file is read. Its destructor kills it if it still runs,
    // so nothing may depend on an orderly exit: the save has to be on disk by itself.
    auto child = start();
    // An empty `ffmpeg_path` is a different value from null. It has to come back as "" here, in
    // the file and after the restart, without being turned into null.
    auto saved = child->request({{"cmd", "save_config"}, {"args", {{"cfg", cfg_with({{"ffmpeg_path", ""}})}}}});
    ASSERT_EQ((*saved)["ok"], true) << saved->dump();
    EXPECT_TRUE((*saved)["value"].is_null());
    auto got = child->request({{"cmd", "get_config"}});
    EXPECT_EQ((*got)["value"], cfg_with({{"ffmpeg_path", ""}}));
  }
  const std::string text = test::read_text(config_file());
  // Compared byte for byte: two-space indentation, fixed key order, no newline at the end, and
  // neither `bridge_token` nor `admin_pin`, not even as empty keys.
  EXPECT_EQ(text,
            "{\n  \"local_rtmp\": \"rtmp://127.0.0.1/live/obs\",\n  \"dashboard_url\": \"https://dash.example/\",\n"
            "  \"pipeline_url\": \"https://pipe.example\",\n  \"ffmpeg_path\": \"\"\n}");

  // A new process reads the file and the keyring; an empty PIN then removes its entry.
  {
    auto child = start();
    auto got = child->request({{"cmd", "get_config"}});
    EXPECT_EQ((*got)["value"], cfg_with({{"ffmpeg_path", ""}}));
    // This save carries the token unchanged and only empties the PIN, so the third process below
    // can tell the removal of one entry from the loss of both.
    auto saved = child->request({{"cmd", "save_config"}, {"args", {{"cfg", cfg_with({{"admin_pin", ""}})}}}});
    ASSERT_EQ((*saved)["ok"], true);
  }
  auto child = start();
  auto got = child->request({{"cmd", "get_config"}});
  EXPECT_EQ((*got)["value"]["admin_pin"], "");
  EXPECT_EQ((*got)["value"]["bridge_token"], "tok-123");
}

TEST_F(Headless, WithoutSecretServiceLoadsDefaultsAndSaveFailsClearly) {
  // Must be set before start(), since the child copies the environment when it is spawned. It
  // overrides the fixture's bus until the end of the test.
  test::ScopedEnv no_bus{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvel-bus"}};
  auto child = start();
  auto got = child->request({{"cmd", "get_config"}});
  // A keyring that cannot be read is no error for get_config: the reply is still ok and the token
  // is empty. Only the save below reports the failure.
  ASSERT_EQ((*got)["ok"], true);
  EXPECT_EQ((*got)["value"]["bridge_token"], "");
  // Waits longer than request()'s usual 20 s, because the application's own bound on a keyring
  // write is also 20 s and its error reply could otherwise come too late.
  auto saved = child->request({{"cmd", "save_config"}, {"args", {{"cfg", cfg_with({})}}}}, 60s);
  ASSERT_TRUE(saved) << "a missing Secret Service never hangs the save";
  EXPECT_EQ((*saved)["ok"], false);
  EXPECT_TRUE((*saved)["error"].get<std::string>().starts_with("Schreiben fehlgeschlagen: ")) << saved->dump();
  auto after = child->request({{"cmd", "get_config"}});
  EXPECT_EQ((*after)["value"]["local_rtmp"], "") << "memory unchanged after a failed save";
}

TEST_F(Headless, EndOfInputEndsIt) {
  auto child = start();
  // An answered request proves that the tool is up and serving, so the exit below is its reaction
  // to the closed input and not a failed start.
  ASSERT_TRUE(child->request({{"cmd", "get_config"}}));
  child->close_input();
  auto status = child->wait_exit(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

// A quit while the set-up waits on a keyring that never answers: the requests queued
// behind it are answered with an error and never run, a second signal changes
// nothing, and the tool still ends with status 0 once the set-up's wait has ended.
TEST_F(Headless, QuitAnswersWaitingRequestsWithAnErrorAndEndsWithZero) {
  test::SilentSecretService silent;  // after the fixture's keyring: its bus wins
  auto child = start();
  // Without this wait the signal could arrive before the set-up has reached the keyring, and the
  // two requests would not be queued behind a blocked set-up.
  ASSERT_TRUE(test::eventually([&] { return silent.calls() > 0; }, 20s)) << "the set-up never asked";
  // send() instead of request(), which would block until a reply that is not due before the
  // signal. send() takes the line as given, so the ids are written out here.
  child->send({{"id", 1}, {"cmd", "get_config"}, {"args", Json::object()}});
  child->send({{"id", 2}, {"cmd", "start_bridge"}, {"args", Json::object()}});
  ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
  // The replies must also come in the order sent: wait_for consumes the lines ahead of its match,
  // so if 2 were answered before 1, the first wait would swallow it and the second would time out.
  for (const auto& [id, name] : {std::pair{1, "get_config"}, std::pair{2, "start_bridge"}}) {
    auto reply = child->wait_for([id](const Json& l) { return l.contains("id") && l["id"] == id; }, 30s);
    ASSERT_TRUE(reply) << "request " << id << " got no answer";
    EXPECT_EQ((*reply)["ok"], false) << reply->dump();
    EXPECT_EQ((*reply)["error"],
              "Befehl `" + std::string(name) + "` nicht ausgeführt: die Anwendung wird beendet");
  }
  ::kill(child->pid(), SIGTERM);
  auto status = child->wait_exit(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  // No signal in the status means that the tool left through its own exit and was not killed by
  // one of the two SIGTERMs.
  EXPECT_FALSE(status->signal);
  // lines() returns consumed lines too, so this covers the whole run and shows that the queued
  // start_bridge never ran. The test for `event` comes first because replies carry no `payload`.
  for (const Json& line : child->lines()) {
    EXPECT_FALSE(line.contains("event") && line["payload"].value("msg", "") == "Bridge gestartet") << line.dump();
  }
}

// The keyring's bounds are a setting of the environment: a silent keyring with short
// bounds answers the start-up read and a save's write within them (the application's
// own bounds, 5 s and 20 s, would outlast these requests' waits).
TEST_F(Headless, KeyringBoundsComeFromTheEnvironment) {
  test::SilentSecretService silent({300ms, 500ms});
  auto child = start();
  auto loaded = child->request({{"cmd", "get_config"}}, 4s);
  ASSERT_TRUE(loaded) << "the start-up read did not end within its shortened bound";
  // A start-up read that runs into its bound still leaves a working tool: get_config succeeds
  // instead of passing the timeout on.
  EXPECT_EQ((*loaded)["ok"], true);
  auto saved = child->request({{"cmd", "save_config"}, {"args", {{"cfg", cfg_with({})}}}}, 8s);
  ASSERT_TRUE(saved) << "the save's write did not end within its shortened bound";
  EXPECT_EQ((*saved)["error"], "Schreiben fehlgeschlagen: Zeitüberschreitung beim Schlüsselbund");
  EXPECT_GT(silent.calls(), 0);
  // "ignored" is the word the tool prints when it refuses a bound, as the next test shows, so its
  // absence means that both values were accepted.
  EXPECT_EQ(child->stderr_tail().find("ignored"), std::string::npos) << child->stderr_tail();
}

TEST_F(Headless, BadKeyringBoundsAreRefusedOnStderrAndTheDefaultsKept) {
  // One value for each way to be refused: "2s" is not a plain whole number, and "0" is one but
  // lies below the smallest allowed value of 1.
  test::ScopedEnv bounds{{"QUORVEL_KEYRING_READ_TIMEOUT_MS", "2s"}, {"QUORVEL_KEYRING_WRITE_TIMEOUT_MS", "0"}};
  auto child = start();
  auto reply = child->request({{"cmd", "save_config"}, {"args", {{"cfg", cfg_with({})}}}});
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["ok"], true) << "the keyring works with the default bounds: " << reply->dump();
  // Standard error is read separately from the replies, so the messages may show up after the
  // reply has arrived. The tail is fetched anew on each poll until both are in it.
  EXPECT_TRUE(test::eventually([&] {
    const std::string err = child->stderr_tail();
    return err.find("quorvel: QUORVEL_KEYRING_READ_TIMEOUT_MS=\"2s\" ignored: expected whole milliseconds "
                    "from 1 to 600000; keeping 5000") != std::string::npos &&
           err.find("quorvel: QUORVEL_KEYRING_WRITE_TIMEOUT_MS=\"0\" ignored: expected whole milliseconds "
                    "from 1 to 600000; keeping 20000") != std::string::npos;
  })) << child->stderr_tail();
}

// Every line that is no usable request gets a German error reply, in order, with
// its id where one can be read.
TEST_F(Headless, BadRequestLinesGetAGermanErrorReply) {
  // Each case is the raw line, the id expected in the reply and the error. The id is null when the
  // line does not parse, even if one is visible in the text as with 5, and when the JSON is not an
  // object, as with [1,2].
  const std::vector<std::tuple<std::string, Json, std::string>> cases = {
      {"not json", nullptr, "Ungültige Anfrage: kein gültiges JSON"},
      {R"({"id":5,"cmd":)", nullptr, "Ungültige Anfrage: kein gültiges JSON"},
      {R"({"id":6,"cmd":"get_config","cmd":"stop_bridge"})", 6, "Ungültige Anfrage: Schlüssel `cmd` doppelt"},
      {R"({"id":7,"args":{}})", 7, "Ungültige Anfrage: `cmd` fehlt"},
      {R"({"id":8,"cmd":3})", 8, "Ungültige Anfrage: `cmd` fehlt"},
      {"[1,2]", nullptr, "Ungültige Anfrage: `cmd` fehlt"},
  };
  auto child = start();
  for (const auto& [line, id, error] : cases) child->send_raw(line);
  child->send({{"id", 99}, {"cmd", "get_config"}, {"args", Json::object()}});
  // Request 99 goes out last and serves as an end mark: replies come in order, so once it is
  // answered the replies to all bad lines are in lines().
  ASSERT_TRUE(child->wait_for([](const Json& l) { return l.contains("id") && l["id"] == 99; }));
  std::vector<Json> replies;
  for (const Json& l : child->lines()) {
    if (l.contains("ok") && l["id"] != 99) replies.push_back(l);
  }
  ASSERT_EQ(replies.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& [line, id, error] = cases[i];
    // Whole objects are compared, so an additional field in an error reply fails as well.
    EXPECT_EQ(replies[i], (Json{{"id", id}, {"ok", false}, {"error", error}})) << line;
  }
}

TEST(HeadlessOptions, HelpPrintsTheUsageAndExitsZeroBadOptionsTwo) {
  for (const auto& [args, code] : {std::pair{std::vector<std::string>{"--help"}, 0},
                                   std::pair{std::vector<std::string>{"--tick-ms", "0"}, 2},
                                   std::pair{std::vector<std::string>{"--verbose"}, 2}}) {
    // Spawned directly, since the usage text is not JSON lines and JsonLinesChild could not be
    // used to check it.
    auto child = Process::spawn(QUORVEL_HEADLESS, args, {.in = Stdio::Null, .out = Stdio::Pipe, .err = Stdio::Pipe});
    ASSERT_TRUE(child);
    std::string out;
    const int fd = child->take_stdout();
    char buf[4096];
    // Reads until the child closes its end, and does so before wait(), so that a child with much
    // to print cannot block on a full pipe while the test waits for its exit.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, code) << args[0];
    if (code == 0) {
      EXPECT_TRUE(out.starts_with("usage: quorvel-headless [--tick-ms N]\n")) << out;
      EXPECT_NE(out.find("--help"), std::string::npos);
    } else {
      EXPECT_EQ(out, "") << "the usage goes to standard error";
    }
  }
}

// A command may set off events that are written before its reply (stop_bridge's end
// sequence); they stay for wait_for after request() took the reply.
TEST(JsonLinesChildHarness, EventsWrittenBeforeTheReplyStayForWaitFor) {
  // The script answers with the fixed id 1, which works because a new JsonLinesChild numbers its
  // requests from 1 and this one sends a single request. The last `read` keeps bash alive until
  // its input closes.
  JsonLinesChild child("bash", {"-c", R"(read -r request
printf '%s\n' '{"event":"e","payload":{"msg":"vor"}}' '{"id":1,"ok":true}' '{"event":"e","payload":{"msg":"nach"}}'
read -r _)"});
  auto msg_is = [](std::string text) {
    return [text](const Json& l) { return l.contains("event") && l["payload"]["msg"] == text; };
  };
  auto reply = child.request({{"cmd", "stop_bridge"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["ok"], true);
  // The order of these two waits matters: asking for "nach" first would consume "vor" together
  // with it.
  EXPECT_TRUE(child.wait_for(msg_is("vor"), 5s)) << "an event ahead of the reply was consumed with it";
  EXPECT_TRUE(child.wait_for(msg_is("nach"), 5s));
}

// The real forwarder: Debian's ffmpeg copies a synthetic stream from one private
// nginx-rtmp to another while the command channel stays in use.
class HeadlessStreaming : public Headless {
 protected:
  // Builds the chain from source to ingest and returns once data flows through it. It returns a
  // value, so GoogleTest's ASSERT macros cannot be used here; failures are only recorded, and each
  // caller must check HasFailure() before it relies on the child or on `forwarder`.
  std::unique_ptr<JsonLinesChild> start_streaming() {
    EXPECT_EQ(local.start(), "");
    EXPECT_EQ(remote.start(), "");
    obs = std::make_unique<test::SyntheticPublisher>(local.url("obs"));
    // The source has to be readable before the bridge starts, so that a later failure points at
    // the forwarder and not at a publisher still warming up.
    EXPECT_TRUE(test::probe_until(dir.path(), local.url("obs"), 30s)) << "publisher did not start";
    // The configuration saved below names only the local source and the dashboard. The address of
    // the ingest reaches the tool through this answer.
    dash.script("/api/instance-info",
                test::Answer{.body = dump_compact(Json{{"state", "ready"}, {"rtmp_url", remote.url("ingest")}})});
    auto child = start();
    auto saved = child->request(
        {{"cmd", "save_config"},
         {"args", {{"cfg", cfg_with({{"local_rtmp", local.url("obs")}, {"dashboard_url", dash.base_url()}})}}}});
    EXPECT_TRUE(saved && (*saved)["ok"] == true) << (saved ? saved->dump() : "no reply");
    auto started = child->request({{"cmd", "start_bridge"}});
    EXPECT_TRUE(started && (*started)["ok"] == true) << (started ? started->dump() : "no reply");
    EXPECT_TRUE(child->wait_for(
        [](const Json& l) { return l.contains("event") && l.at("payload").value("message", "") == "Stream aktiv"; }, 30s));
    // The event above is only the tool's own report; this probe checks at the receiving server
    // that the stream really arrives.
    EXPECT_TRUE(test::probe_until(dir.path(), remote.url("ingest"), 40s)) << "nothing arrives at the ingest";
    auto forwarders = test::children_of(child->pid(), "ffmpeg");
    EXPECT_EQ(forwarders.size(), 1u);
    // Stays -1 if no ffmpeg was found, which the check on the size has then already recorded as a
    // failure.
    if (!forwarders.empty()) forwarder = forwarders[0].pid;
    return child;
  }

  test::RtmpServer local{dir.path() / "local-rtmp", test::free_port()};
  test::RtmpServer remote{dir.path() / "remote-rtmp", test::free_port()};
  // Created in start_streaming(), because it can only publish once `local` runs. Declared after
  // the servers, it is destroyed before them.
  std::unique_ptr<test::SyntheticPublisher> obs;
  test::DashboardDouble dash;
  pid_t forwarder = -1;
};

TEST_F(HeadlessStreaming, CommandsWhileStreamingAreAllAnswered) {
  auto child = start_streaming();
  ASSERT_FALSE(HasFailure());
  // Without -nostdin ffmpeg does listen to its standard input, so what that input is connected to,
  // checked next, decides whether commands get lost.
  ASSERT_EQ(test::read_text("/proc/" + std::to_string(forwarder) + "/cmdline").find("-nostdin"), std::string::npos)
      << "the forwarder's 13 arguments stay as they are";
  // ffmpeg reads keys from its standard input: were it the command channel, it would
  // swallow some of these lines ('q' among them would even end it).
  std::error_code ec;
  // With `ec` a link that cannot be read gives an empty path, which fails the comparison instead
  // of throwing.
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(forwarder) + "/fd/0", ec), "/dev/null")
      << "the forwarder's standard input";
  // All 40 requests, ids 1000 to 1039, are written before a reply is awaited, so many lines can be
  // waiting in the channel at once, where a second reader would take some.
  for (int i = 0; i < 40; ++i) child->send({{"id", 1000 + i}, {"cmd", "get_config"}, {"args", Json::object()}});
  child->send_raw(R"({"id":2000,"cmd":"nope q q q"})");
  for (int i = 0; i < 40; ++i) {
    auto reply = child->wait_for([i](const Json& l) { return l.contains("id") && l["id"] == 1000 + i; }, 10s);
    ASSERT_TRUE(reply) << "request " << i << " was never answered";
    EXPECT_EQ((*reply)["ok"], true);
  }
  ASSERT_TRUE(child->wait_for([](const Json& l) { return l.contains("id") && l["id"] == 2000; }, 10s));
  // Checked before stop_bridge, after which the forwarder is expected to end anyway.
  EXPECT_FALSE(test::process_ended(forwarder)) << "the forwarder ended while the channel was used";
  auto stopped = child->request({{"cmd", "stop_bridge"}});
  ASSERT_TRUE(stopped) << "stop_bridge was never answered";
  EXPECT_EQ((*stopped)["ok"], true);
  EXPECT_TRUE(test::ends_within(forwarder, 10s));
}

// Adds the signal number as a parameter to the streaming fixture, so each signal runs against a
// complete stream of its own.
class HeadlessQuitSignal : public HeadlessStreaming, public ::testing::WithParamInterface<int> {};

TEST_P(HeadlessQuitSignal, EndsTheForwarderAndExitsWithZero) {
  auto child = start_streaming();
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(::kill(child->pid(), GetParam()), 0);
  auto status = child->wait_exit(30s);
  ASSERT_TRUE(status) << "it did not end";
  EXPECT_EQ(status->code, 0);
  EXPECT_FALSE(status->signal);
  // The tool has already exited here, so the short bound only allows for the process to disappear;
  // a forwarder left running would fail it.
  EXPECT_TRUE(test::ends_within(forwarder, 1s)) << "ffmpeg outlived it";
  // Lines received before the exit can still be waited for. This event shows that the bridge was
  // stopped in order and ffmpeg did not merely die along with its parent.
  EXPECT_TRUE(child->wait_for([](const Json& l) { return l.contains("event") && l.at("payload").value("msg", "") ==
                                                                                   "Bridge beendet"; },
                              1s))
      << "the end sequence ran";
}

// The generator turns the numbers into readable test names: SIGTERM gives "TERM", SIGINT "INT" and
// SIGHUP "HUP".
INSTANTIATE_TEST_SUITE_P(Signals, HeadlessQuitSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
}  // namespace quorvel
