/*
 * Checks how settings are loaded from a JSON file and a credential store, saved back to both, and
 * reconciled with secrets that the store answers late. A table of load cases fixes the rules for
 * reading the file, and single tests then cover a locked store, failed writes and an unwritable
 * target. The late-answer tests load settings before the store has replied, hand in answers
 * themselves, and synchronise through recorded shell events or the runtime's ordered lane. The
 * rule behind most of them is that an empty secret field deletes the stored entry only once that
 * secret's state is known, and until then a save must keep the entry.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/config.h"
#include "mounts.h"
#include "test_support.h"

namespace quorvel {

// GoogleTest finds this by argument-dependent lookup, so it stays in the namespace of Config and
// outside the anonymous one. It makes a failed comparison of two Configs print readable JSON.
void PrintTo(const Config& c, std::ostream* os) { *os << dump_compact(config_to_json(c)); }

namespace {

using namespace std::chrono_literals;
using test::TestApp;

// Asks the code under test for the path instead of rebuilding it here, so the tests follow if the
// location changes.
std::filesystem::path file_of(TestApp& t) { return *config_path(t.app); }

// Directory iteration has no defined order, so the names are sorted to make them comparable with a
// literal list.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// One row of the load table: file and stored are the inputs, expected and file_after the outcome.
// Only rows whose file carries secrets that must be moved out set file_after; the others end in {}
// and so demand that the file is not touched.
struct LoadCase {
  const char* name;
  std::optional<std::string> file;  // nullopt: no file
  // The comparator has to match that of the fake store's entries, because the map is assigned to
  // it as a whole.
  std::map<std::string, std::string, std::less<>> stored;
  Config expected;
  std::optional<std::string> file_after;  // nullopt: the file is left exactly as it was
};

// Starting from the defaults means a row names only the fields that differ, and each field it
// leaves out is checked to have kept its default.
Config with(std::function<void(Config&)> change) {
  Config c = Config::defaults();
  change(c);
  return c;
}

// With the Table prefix this suite registers as Table/LoadConfig, so the plain LoadConfig tests
// further down can use the same name without sharing this fixture.
class LoadConfig : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadConfig, FollowsTheReadingRules) {
  const LoadCase& c = GetParam();
  TestApp t;
  t.credentials.entries = c.stored;
  // A missing file and an empty one are different cases: nullopt writes nothing, while "" creates
  // a file of zero bytes, which the empty_file row relies on.
  if (c.file) test::write_text(file_of(t), *c.file);

  Config loaded = load_config(t.app);

  EXPECT_EQ(config_to_json(loaded), config_to_json(c.expected));
  if (!c.file) {
    EXPECT_FALSE(std::filesystem::exists(file_of(t))) << "loading must not create the file";
  } else {
    // Without file_after the text is compared with the input itself. This covers invalid files
    // too: loading falls back to defaults but must not overwrite what is on disk.
    EXPECT_EQ(test::read_text(file_of(t)), c.file_after.value_or(*c.file));
  }
  EXPECT_TRUE(t.shell.events().empty()) << "loading is silent";
}

// Serves twice: as input it must be left alone, since it holds no secrets, and as output it is the
// exact text expected after the secrets have been moved out of a six-key file. Indentation, key
// order and the missing final newline therefore all matter.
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
                   // The store is consulted even when there is no file, so secrets arrive while
                   // everything else stays at its default.
                   c.bridge_token = "tok";
                   c.admin_pin = "1234";
                 }),
                 {}},
        LoadCase{"two_keys",
                 R"({"local_rtmp":"rtmp://a/live/x","dashboard_url":"https://d"})",
                 {{"bridge_token", "tok"}},
                 with([](Config& c) {
                   // pipeline_url and ffmpeg_path are absent from the file and keep their
                   // defaults, and the file is not rewritten just to add them.
                   c.local_rtmp = "rtmp://a/live/x";
                   c.dashboard_url = "https://d";
                   c.bridge_token = "tok";
                 }),
                 {}},
        LoadCase{"four_keys_trailing_slash_kept", kFourKeys, {},
                 with([](Config& c) {
                   // The null ffmpeg_path reads as unset, which is the default, so it needs no
                   // line here.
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
                   // The store starts empty, so both secrets come from the file. They appear in
                   // the loaded settings while the file is rewritten without them, giving
                   // kFourKeys.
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
                   // The stored "new" beats the file's "old". The file still loses both secret
                   // keys, including the empty PIN, and the rewrite spells out the pipeline_url
                   // default that the input had left out.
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
                   // Unknown keys, nested ones included, do no harm and stay in the file because
                   // nothing is rewritten. The tolerance ends at repeated keys: the rows below
                   // show that a duplicate invalidates the file even inside an ignored value.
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
                   // An empty string is not the same as null: the path counts as set, to "", and
                   // must not collapse into the unset default.
                   c.ffmpeg_path = "";
                 }),
                 {}},
        LoadCase{"non_ascii_and_whitespace",
                 "\n  {\"local_rtmp\":\"rtmp://bühne/live/ü\",\"dashboard_url\":\"https://d\"}  \n", {},
                 with([](Config& c) {
                   // Whitespace around the document is accepted and UTF-8 text passes through
                   // unchanged. A second document after the first is not accepted, as the
                   // two_documents row shows.
                   c.local_rtmp = "rtmp://bühne/live/ü";
                   c.dashboard_url = "https://d";
                 }),
                 {}}),
    [](const auto& info) { return std::string(info.param.name); });

// With a store that cannot be read, the file's secrets are used for this run and neither side is
// changed. Moving them could overwrite a stored entry that nobody has been able to look at.
TEST(LoadConfig, LockedStoreKeepsFileSecretsAndDeletesNothing) {
  TestApp t;
  const std::string six =
      R"({"local_rtmp":"a","dashboard_url":"d","bridge_token":"file-token","admin_pin":""})";
  test::write_text(file_of(t), six);
  t.credentials.entries = {{"admin_pin", "stored-pin"}};
  t.credentials.read_error = "Schlüsselbund ist gesperrt";

  Config loaded = load_config(t.app);

  EXPECT_EQ(loaded.bridge_token, "file-token");
  // The file's empty PIN is what loading returns; "stored-pin" could not be read, so it does not
  // win here as it would with a readable store.
  EXPECT_EQ(loaded.admin_pin, "");
  EXPECT_EQ(t.credentials.writes, 0) << "an unreadable store must not be written blindly";
  EXPECT_EQ(t.credentials.entries.at("admin_pin"), "stored-pin");
  EXPECT_EQ(test::read_text(file_of(t)), six) << "the secrets stay in the file for the next try";
}

// Here the read succeeds and finds no entry, but the write fails. The token is still returned, and
// the file must keep it because it is then the only copy.
TEST(LoadConfig, FailedMoveKeepsSecretsInTheFile) {
  TestApp t;
  const std::string six = R"({"local_rtmp":"a","dashboard_url":"d","bridge_token":"tok"})";
  test::write_text(file_of(t), six);
  t.credentials.write_error = "kein Secret Service";

  Config loaded = load_config(t.app);

  EXPECT_EQ(loaded.bridge_token, "tok");
  EXPECT_EQ(test::read_text(file_of(t)), six);
}

// --- secrets the store did not answer for at start-up ----------------------------------

const std::string kTokenKept =
    "Bridge-Token: Schlüsselbund beim Start nicht lesbar, ein gespeicherter Wert bleibt erhalten "
    "(das leere Feld löscht ihn nicht). Ein neu eingegebener Wert ersetzt ihn.";
// Both texts are compared in full. When both secrets are kept, the token's warning comes before
// the PIN's.
const std::string kPinKept =
    "Admin-PIN: Schlüsselbund beim Start nicht lesbar, ein gespeicherter Wert bleibt erhalten "
    "(das leere Feld löscht ihn nicht). Ein neu eingegebener Wert ersetzt ihn.";

// Loads as the set-up step does, with a store that does not answer reads.
void load_with_silent_store(TestApp& t) {
  // The error covers only the load. Later saves meet a store that answers, so an entry that
  // survives them does so because the settings remember it as unread, not because the store is
  // still failing.
  t.credentials.read_error = "Zeitüberschreitung beim Schlüsselbund";
  t.app.register_state(std::make_unique<AppState>(load_settings(t.app)));
  t.credentials.read_error.reset();
}

TEST(UnreadSecrets, EmptyFieldKeepsTheEntryNewValueReplacesIt) {
  TestApp t;
  t.credentials.entries = {{"bridge_token", "stored-token"}, {"admin_pin", "stored-pin"}};
  load_with_silent_store(t);
  Config cfg = t.app.state().config.copy();
  // Both fields look empty although the store holds both values. This is the situation the unread
  // marks exist for: the page cannot tell "no entry" from "not readable".
  ASSERT_EQ(cfg.bridge_token, "");
  ASSERT_EQ(cfg.admin_pin, "");

  // The page sends back what it was shown: both fields empty.
  cfg.local_rtmp = "rtmp://127.0.0.1/live/neu";
  ASSERT_TRUE(save_config(t.app, cfg));
  EXPECT_EQ(t.credentials.entries.at("bridge_token"), "stored-token");
  EXPECT_EQ(t.credentials.entries.at("admin_pin"), "stored-pin");
  // Keeping an entry means not touching it at all; rewriting it with the same value would count as
  // a write.
  EXPECT_EQ(t.credentials.writes, 0);
  EXPECT_EQ(t.shell.log_messages("warn"), (std::vector<std::string>{kTokenKept, kPinKept}));
  EXPECT_EQ(t.app.state().config.copy().local_rtmp, "rtmp://127.0.0.1/live/neu") << "the rest is saved";

  // A typed value replaces the entry; the other one stays unread and kept.
  t.shell.clear();
  // The page now sends a token and still an empty PIN, so the two secrets take different paths
  // through one save and only the PIN is warned about.
  cfg.bridge_token = "new-token";
  ASSERT_TRUE(save_config(t.app, cfg));
  EXPECT_EQ(t.credentials.entries.at("bridge_token"), "new-token");
  EXPECT_EQ(t.credentials.entries.at("admin_pin"), "stored-pin");
  EXPECT_EQ(t.shell.log_messages("warn"), std::vector<std::string>{kPinKept});

  // Once stored, the token follows the normal rules: an empty field deletes it.
  cfg.bridge_token = "";
  ASSERT_TRUE(save_config(t.app, cfg));
  EXPECT_FALSE(t.credentials.entries.contains("bridge_token"));
  EXPECT_EQ(t.credentials.entries.at("admin_pin"), "stored-pin");
}

// Counterpart to the test above with the same entries and the same empty fields. Because the store
// answered at load, clearing the fields is taken as deliberate: both entries go, without a
// warning.
TEST(UnreadSecrets, AnsweredStoreDeletesAsBefore) {
  TestApp t;
  t.credentials.entries = {{"bridge_token", "stored-token"}, {"admin_pin", "stored-pin"}};
  t.app.register_state(std::make_unique<AppState>(load_settings(t.app)));
  Config cfg = t.app.state().config.copy();
  ASSERT_EQ(cfg.bridge_token, "stored-token");
  cfg.bridge_token = "";
  cfg.admin_pin = "";
  ASSERT_TRUE(save_config(t.app, cfg));
  EXPECT_TRUE(t.credentials.entries.empty());
  EXPECT_TRUE(t.shell.log_messages("warn").empty());
}

// A failed write must not clear the unread mark. If it did, the second save with its empty field
// would delete "stored-token", which was never shown to anyone.
TEST(UnreadSecrets, FailedWriteOfANewValueKeepsItUnread) {
  TestApp t;
  t.credentials.entries = {{"bridge_token", "stored-token"}};
  load_with_silent_store(t);
  Config cfg = t.app.state().config.copy();
  cfg.bridge_token = "new-token";
  t.credentials.write_error = "Zeitüberschreitung beim Schlüsselbund";
  ASSERT_FALSE(save_config(t.app, cfg));
  t.credentials.write_error.reset();

  cfg.bridge_token = "";
  ASSERT_TRUE(save_config(t.app, cfg));
  EXPECT_EQ(t.credentials.entries.at("bridge_token"), "stored-token");
}

using LateStore = test::LateCredentialStore;

// An application whose settings were loaded from a store that has not answered yet
// (each secret's read answers when the test says so): both secrets start unread.
class LateSecrets : public ::testing::Test {
 protected:
  // `entries`: what the store holds, for the answers the test gives.
  void load(std::map<std::string, std::string, std::less<>> entries = {}) {
    // The entries sit in the backing memory, where saves and deletions land, but loading does not
    // see them until the test calls answer(). Call load() before using app.state().
    store.memory.entries = std::move(entries);
    app.register_state(std::make_unique<AppState>(load_settings(app)));
  }
  // The order of these members matters: the shell needs the directory and the app needs both the
  // shell and the store, so the app is built last and destroyed first.
  test::TempDir dir;
  test::RecordingShell shell{dir.path()};
  LateStore store;
  App app{shell, store};
};

TEST_F(LateSecrets, LateAnswerFillsTheFieldAndTellsThePage) {
  load({{"bridge_token", "stored-token"}, {"admin_pin", "stored-pin"}});
  ASSERT_EQ(app.state().config.copy().bridge_token, "");

  store.answer("bridge_token", std::optional<std::string>("stored-token"));
  // The answer is applied asynchronously, so the test waits for the event before it looks at the
  // settings.
  ASSERT_TRUE(shell.wait_for([](const auto& events) {
    return std::ranges::any_of(events, [](const test::RecordedEvent& e) { return e.name == "secrets-loaded"; });
  }));
  EXPECT_EQ(app.state().config.copy().bridge_token, "stored-token");
  // The event names only the account that was filled. The value itself must not travel with it,
  // which the search for "stored-token" below confirms; the page has to fetch it.
  EXPECT_EQ(shell.events().back().payload, Json::array({"bridge_token"}));
  EXPECT_EQ(shell.log_messages("info"), std::vector<std::string>{"Bridge-Token aus dem Schlüsselbund geladen"});
  EXPECT_EQ(dump_compact(shell.events().back().payload).find("stored-token"), std::string::npos);

  // A refused prompt leaves the PIN unread: an empty field still keeps its entry.
  store.answer("admin_pin", std::unexpected(std::string("Zugriff auf den Schlüsselbund abgelehnt")));
  // Log lines count as events as well: the info line and secrets-loaded are the first two, and the
  // warning about the PIN is the third.
  ASSERT_TRUE(shell.wait_for([](const auto& events) { return events.size() >= 3; }));
  EXPECT_EQ(shell.log_messages("warn"),
            std::vector<std::string>{"Admin-PIN nicht aus dem Schlüsselbund geladen: "
                                     "Zugriff auf den Schlüsselbund abgelehnt"});

  // Until the page has fetched the token, its empty field still keeps the entry.
  Config cfg = app.state().config.copy();
  cfg.bridge_token = "";
  ASSERT_TRUE(save_config(app, cfg));
  ASSERT_TRUE(store.memory.entries.contains("bridge_token")) << "the empty field deleted the entry";
  EXPECT_EQ(store.memory.entries.at("bridge_token"), "stored-token");
  EXPECT_EQ(app.state().config.copy().bridge_token, "stored-token") << "the late value stays in memory too";

  // The page has fetched it (get_config) and shows it: clearing it is deliberate and deletes it.
  cfg = config_for_page(app);
  // Besides returning the settings, config_for_page marks the token as shown. That is why the same
  // empty field kept the entry a moment ago and deletes it now.
  ASSERT_EQ(cfg.bridge_token, "stored-token");
  cfg.bridge_token = "";
  ASSERT_TRUE(save_config(app, cfg));
  EXPECT_FALSE(store.memory.entries.contains("bridge_token"));
  EXPECT_EQ(store.memory.entries.at("admin_pin"), "stored-pin");
}

// A value the user has typed and saved is newer than any answer still on its way. Once saved, the
// secret is no longer unread, so the late answer is dropped without changing memory or store.
TEST_F(LateSecrets, LateAnswerAfterASaveChangesNothing) {
  load();
  Config cfg = app.state().config.copy();
  cfg.bridge_token = "typed-token";
  // Both fields are filled so that neither stays unread; an empty PIN would log a warning and
  // break the check for no events at the end.
  cfg.admin_pin = "typed-pin";
  ASSERT_TRUE(save_config(app, cfg));

  store.answer("bridge_token", std::optional<std::string>("old-token"));
  // The answer goes through the ordered lane: once a later item has run, it has too.
  std::promise<void> drained;
  app.runtime().enqueue([&] { drained.set_value(); });
  // The ten seconds only bound a failure; normally the promise is fulfilled as soon as the lane
  // reaches the item.
  ASSERT_EQ(drained.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(app.state().config.copy().bridge_token, "typed-token");
  EXPECT_EQ(store.memory.entries.at("bridge_token"), "typed-token");
  EXPECT_TRUE(shell.events().empty());
}

TEST_F(LateSecrets, QuitDoesNotWaitForALateAnswer) {
  load();
  // Never answered: shutting the runtime down must end the wait.
  app.runtime().shutdown();
  EXPECT_TRUE(shell.events().empty());
}

// The page's save of its empty field waits on the lane behind the late answer: the
// answer fills the settings, and the save, built before the page could show the value,
// must not delete the entry.
TEST_F(LateSecrets, SaveQueuedBehindALateAnswerKeepsTheEntry) {
  load({{"bridge_token", "stored-token"}, {"admin_pin", "stored-pin"}});
  Config page = app.state().config.copy();  // what the page shows: both fields empty
  ASSERT_EQ(page.bridge_token, "");
  page.local_rtmp = "rtmp://127.0.0.1/live/neu";

  // The first item blocks the lane until all three are queued. This fixes the order as blocker,
  // late answer, save, without depending on timing.
  std::promise<void> release;
  std::promise<void> done;
  // share() turns the move-only future into one that the lambda can hold as a copyable capture.
  app.runtime().enqueue([held = release.get_future().share()] { held.wait(); });
  // What the waiting task does with the store's late answer.
  app.runtime().enqueue([this] {
    take_late_secret(app, kBridgeTokenAccount, std::optional<std::string>("stored-token"));
  });
  // Written on the lane and read here only after done is fulfilled, which orders the two accesses.
  std::expected<void, std::string> saved;
  app.runtime().enqueue([&] {
    saved = save_config(app, page);
    done.set_value();
  });
  release.set_value();
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);

  ASSERT_TRUE(saved) << saved.error();
  ASSERT_TRUE(store.memory.entries.contains("bridge_token")) << "the empty field deleted the entry";
  EXPECT_EQ(store.memory.entries.at("bridge_token"), "stored-token");
  EXPECT_EQ(store.memory.entries.at("admin_pin"), "stored-pin");
  EXPECT_EQ(app.state().config.copy().bridge_token, "stored-token");
  EXPECT_EQ(app.state().config.copy().local_rtmp, "rtmp://127.0.0.1/live/neu") << "the rest is saved";
  // The token is warned about as well, although its value has arrived by then: it has not been
  // shown to the page, so it still counts as unread.
  EXPECT_EQ(shell.log_messages("warn"), (std::vector<std::string>{kTokenKept, kPinKept}));

  // A new value typed instead replaces the entry at once.
  page.bridge_token = "typed-token";
  ASSERT_TRUE(save_config(app, page));
  EXPECT_EQ(store.memory.entries.at("bridge_token"), "typed-token");
}

// The late "no entry" answer: the empty field the page shows is the truth, and a
// value saved later follows the normal rules.
TEST_F(LateSecrets, LateNoEntryMakesTheEmptyFieldTrue) {
  load();
  std::promise<void> done;
  app.runtime().enqueue([&] {
    // An empty optional is a real answer, meaning that the store has no such entry. It clears the
    // PIN's mark and leaves the token's set, and since no field changed there is no event.
    take_late_secret(app, kAdminPinAccount, std::optional<std::string>());
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(app.state().unread_secrets.copy(), (UnreadSecrets{.bridge_token = true, .admin_pin = false}));
  EXPECT_TRUE(shell.events().empty()) << "nothing to tell the page";
}

// An access prompt nobody answers for one secret holds back no late answer for the other.
TEST_F(LateSecrets, OneUnansweredPromptDoesNotHoldBackTheOther) {
  load();

  // Only the PIN is answered and the token's read stays open to the end, so a design that waited
  // for both would never send the event.
  store.answer("admin_pin", std::optional<std::string>("stored-pin"));
  ASSERT_TRUE(shell.wait_for([](const auto& events) {
    return std::ranges::any_of(events, [](const test::RecordedEvent& e) { return e.name == "secrets-loaded"; });
  })) << "the PIN's answer waited for the token's";
  EXPECT_EQ(shell.events().back().payload, Json::array({"admin_pin"}));
  EXPECT_EQ(app.state().config.copy().admin_pin, "stored-pin");
  EXPECT_EQ(app.state().config.copy().bridge_token, "");
}

// A store whose reads each wait (up to a bound) until the other read has begun, as two
// reads that both wait on a person would.
class MeetingStore final : public CredentialStore {
 public:
  // The first caller raises the count to 1 and waits, which releases the lock and lets the second
  // in. The second raises it to 2, wakes the first and passes at once. If the reads ran in
  // sequence, the first would time out after five seconds and return an error, so the test fails
  // instead of hanging.
  CredentialRead read(std::string_view account) override {
    std::unique_lock lock(mutex_);
    ++arrived_;
    cv_.notify_all();
    if (!cv_.wait_for(lock, 5s, [&] { return arrived_ >= 2; })) {
      return std::unexpected(std::string("Zeitüberschreitung beim Schlüsselbund"));
    }
    // The account name is part of the value, so swapped results would show up in the test.
    return std::optional<std::string>("stored-" + std::string(account));
  }
  // Accepts and discards everything; the test using this store is only about reads.
  std::expected<void, std::string> write(std::string_view, std::string_view) override { return {}; }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  // Counts up and is never reset, so the meeting works for one pair of reads per store; a third
  // would pass without waiting.
  int arrived_ = 0;
};

TEST(LoadConfig, ReadsBothSecretsAtOnce) {
  test::TempDir dir;
  test::RecordingShell shell(dir.path());
  MeetingStore store;
  App app(shell, store);
  LoadedConfig loaded = load_settings(app);
  EXPECT_EQ(loaded.config.bridge_token, "stored-bridge_token") << "the reads ran one after the other";
  EXPECT_EQ(loaded.config.admin_pin, "stored-admin_pin");
  // No unread mark may remain, since both reads were answered within the load itself.
  EXPECT_FALSE(loaded.unread.any());
}

// get_config's reply is what makes a late secret shown; a reply without it is not.
TEST_F(LateSecrets, OnlyAReplyCarryingTheValueCountsAsShown) {
  load();
  // This reply goes out while both secrets are still unread, so it carries an empty token and must
  // leave both marks set.
  EXPECT_EQ(config_for_page(app).bridge_token, "");
  EXPECT_EQ(app.state().unread_secrets.copy(), (UnreadSecrets{.bridge_token = true, .admin_pin = true}));
  // Called directly rather than through the store, so the value is in place on return and no
  // waiting is needed.
  take_late_secret(app, kBridgeTokenAccount, std::optional<std::string>("late-token"));
  EXPECT_EQ(app.state().unread_secrets.copy(), (UnreadSecrets{.bridge_token = true, .admin_pin = true}))
      << "filled, but not yet shown";
  // The call returns the value and clears the mark in one step. The PIN, still empty in the same
  // reply, stays unread.
  EXPECT_EQ(config_for_page(app).bridge_token, "late-token");
  EXPECT_EQ(app.state().unread_secrets.copy(), (UnreadSecrets{.bridge_token = false, .admin_pin = true}));
}

// Pins the exact text of the file: two-space indentation, fixed key order, escaped quotes,
// non-ASCII characters written as they are and no final newline. The two secrets are set on
// purpose to show that they are left out.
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
  // A set path replaces null with a quoted string in the same place; the rest of the text does not
  // move.
  c.ffmpeg_path = "/opt/ffmpeg";
  EXPECT_EQ(config_file_text(c),
            "{\n  \"local_rtmp\": \"rtmp://bühne/live/\\\"x\\\"\",\n  \"dashboard_url\": "
            "\"https://dash/\",\n  \"pipeline_url\": \"https://pipe\",\n  \"ffmpeg_path\": "
            "\"/opt/ffmpeg\"\n}");
}

// The argument source is stricter than the file: bridge_token must be present, though it may be
// empty, whereas a file without it is valid, as the two_keys row shows. A missing PIN becomes
// empty and a missing pipeline_url takes its default.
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
  // Set but empty, so that the reload at the end also proves "" survives the round trip and does
  // not come back as unset.
  c.ffmpeg_path = "";

  ASSERT_TRUE(save_config(t.app, c));

  const std::string text = test::read_text(file_of(t));
  EXPECT_EQ(text, config_file_text(c));
  // Searching for the bare values catches a secret that leaks into the file under any key.
  EXPECT_EQ(text.find("tok"), std::string::npos);
  EXPECT_EQ(text.find("12 34"), std::string::npos);
  EXPECT_EQ(t.credentials.entries.at("bridge_token"), "tok");
  EXPECT_EQ(t.credentials.entries.at("admin_pin"), "12 34");
  EXPECT_EQ(t.app.state().config.copy(), c);

  // An empty secret removes its entry; the reload sees the same settings.
  c.admin_pin = "";
  ASSERT_TRUE(save_config(t.app, c));
  EXPECT_FALSE(t.credentials.entries.contains("admin_pin"));
  // A full reload compares equal, so the file and the store together hold everything a Config
  // needs, including the secret just removed.
  EXPECT_EQ(load_config(t.app), c);
}

TEST(SaveConfig, ReadOnlyDirectoryFailsAndKeepsEverything) {
  TestApp t;
  Config old = Config::defaults();
  old.local_rtmp = "rtmp://old";
  // This first save sets the baseline that must survive: the file on disk and the settings in
  // memory.
  ASSERT_TRUE(save_config(t.app, old));
  const std::string old_text = test::read_text(file_of(t));

  // Root ignores the mode bits: there the directory is bound read-only onto itself.
  const auto dir = file_of(t).parent_path();
  // Held in an optional because the mount is needed only as root, and because it has to be undone
  // before the test ends.
  std::optional<test::ScopedMount> read_only;
  if (::geteuid() == 0) {
    read_only.emplace(test::ScopedMount::read_only(dir));
    if (!read_only->ok()) GTEST_SKIP() << "cannot make the directory read-only as root: " << read_only->error();
  } else {
    // Mode 0555 forbids creating or renaming files in the directory but not writing into an
    // existing one, so this makes the save fail because it goes through a new file.
    ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
  }
  Config next = old;
  next.local_rtmp = "rtmp://new";
  auto saved = save_config(t.app, next);
  const std::vector<std::string> names = names_in(dir);
  // Access is restored before the first assertion. A failing ASSERT returns from the test at once
  // and would otherwise leave the directory read-only for the clean-up.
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
  // Unlike the read-only case, the temporary file can be created here and the failure comes at the
  // rename, so this exercises its removal.
  auto saved = save_config(t.app, next);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Schreiben fehlgeschlagen: ")) << saved.error();
  // The message must say more than the fixed prefix, so that the user learns the reason.
  EXPECT_GT(saved.error().size(), std::string("Schreiben fehlgeschlagen: ").size());
  EXPECT_EQ(t.app.state().config.copy(), before);
  EXPECT_TRUE(std::filesystem::is_directory(file_of(t)));
  for (auto& entry : std::filesystem::directory_iterator(dir)) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << "temporary file left behind";
  }
}

// A store that refuses the token fails the whole save, under the same prefix as file errors and
// followed by the store's own text. The settings in memory stay at their defaults, so the app does
// not run on values that were not stored.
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
