// The Secret Service store against a real gnome-keyring on a private bus.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/config.h"
#include "platform/credentials_libsecret.h"
#include "private_keyring.h"
#include "test_support.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// Each call builds a new store object on the same service name, so a value written through one and
// read through another must have come from the keyring itself. The read bound stays at 3 s; the
// write bound is the one that tests vary.
std::unique_ptr<CredentialStore> store(std::chrono::milliseconds write_timeout = 5s) {
  return make_libsecret_store("com.quorvel.bridge", 3s, write_timeout);
}

TEST(SecretServiceStore, StoreReadOverwriteDeleteByEmpty) {
  test::PrivateKeyring keyring;
  auto s = store();
  // The result has two layers: the outer one tells whether the lookup worked, the inner optional
  // whether there is an entry. A missing entry is therefore a success that holds an empty
  // optional.
  auto missing = s->read("bridge_token");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(missing->has_value());

  // Non-ASCII text, blanks and a semicolon must come back unchanged, so any re-encoding or
  // splitting on the way shows up in the comparisons below.
  ASSERT_TRUE(s->write("bridge_token", "tök-1 with spaces"));
  ASSERT_TRUE(s->write("admin_pin", "12;34"));
  // value() hands out the inner optional, and an empty optional is unequal to every string, so one
  // comparison checks both presence and content.
  EXPECT_EQ(s->read("bridge_token").value(), "tök-1 with spaces");
  EXPECT_EQ(s->read("admin_pin").value(), "12;34");

  ASSERT_TRUE(s->write("bridge_token", "tok-2"));
  EXPECT_EQ(s->read("bridge_token").value(), "tok-2") << "overwrite keeps one entry";

  // Writing an empty string removes the entry: the read after it finds no entry, not an entry
  // holding "".
  ASSERT_TRUE(s->write("bridge_token", ""));
  auto gone = s->read("bridge_token");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  EXPECT_EQ(s->read("admin_pin").value(), "12;34") << "the other account is untouched";
  EXPECT_TRUE(s->write("bridge_token", "")) << "deleting a missing entry is fine";

  // Another service name sees nothing of ours.
  auto other = make_libsecret_store("com.example.other", 3s, 3s);
  EXPECT_FALSE(other->read("admin_pin").value().has_value());
}

TEST(SecretServiceStore, LockedKeyringIsAnErrorNotAnEmptyEntry) {
  test::PrivateKeyring keyring;
  // The entry has to exist before the lock. Otherwise the failed read below would not show that a
  // hidden entry is told apart from a missing one.
  ASSERT_TRUE(store()->write("admin_pin", "4711"));
  keyring.lock_default_collection();
  auto s = store(1500ms);

  auto read = s->read("admin_pin");
  ASSERT_FALSE(read) << "a locked keyring must not read as 'no entry'";

  // Storing would show an unlock prompt that nobody answers: the call is bounded.
  const auto start = std::chrono::steady_clock::now();
  auto written = s->write("admin_pin", "0815");
  EXPECT_FALSE(written);
  // The ceiling is forty times the 1.5 s write bound, so a slow machine does not fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "never hangs on a prompt";
}

TEST(SecretServiceStore, NoSecretServiceFailsWithAnError) {
  // The address is set before the store is made, so both calls below meet a bus socket that does
  // not exist.
  test::ScopedEnv env{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvel-bus"}};
  auto s = store();
  auto read = s->read("bridge_token");
  ASSERT_FALSE(read);
  EXPECT_FALSE(read.error().empty());
  auto written = s->write("bridge_token", "x");
  ASSERT_FALSE(written);
  EXPECT_FALSE(written.error().empty());
}

// Loading with a locked keyring keeps the file's values and deletes nothing.
TEST(SecretServiceStore, LoadingWithLockedKeyringKeepsFileSecrets) {
  test::PrivateKeyring keyring;
  ASSERT_TRUE(store()->write("admin_pin", "stored-pin"));
  keyring.lock_default_collection();
  auto s = store(1500ms);

  test::TempDir dir;
  test::RecordingShell shell(dir.path());
  App app(shell, *s);
  // The file holds a bridge_token and no admin_pin, while the keyring holds just the admin_pin.
  const std::string six = R"({"local_rtmp":"a","dashboard_url":"d","bridge_token":"file-token"})";
  test::write_text(dir.path() / "config.json", six);

  Config loaded = load_config(app);
  EXPECT_EQ(loaded.bridge_token, "file-token");
  // The comparison is byte for byte: a file rewritten without the token, or merely formatted
  // differently, would fail.
  EXPECT_EQ(test::read_text(dir.path() / "config.json"), six);
}

// The start-up read meets a Secret Service that does not answer (the real keyring,
// stopped, as while it waits on an unlock prompt nobody answers); the saves after it
// reach the same keyring answering again, which holds both secrets all along.
TEST(SecretServiceStore, SaveAfterAnUnansweredReadKeepsTheStoredSecrets) {
  test::PrivateKeyring keyring;
  for (auto [account, value] : {std::pair{"bridge_token", "stored-token"}, std::pair{"admin_pin", "stored-pin"}}) {
    auto written = store()->write(account, value);
    ASSERT_TRUE(written) << written.error();
  }

  test::TempDir dir;
  test::RecordingShell shell(dir.path());
  // The short read bound keeps the load from the frozen keyring to about half a second per read,
  // while 5 s gives the later saves room to finish.
  auto s = make_libsecret_store("com.quorvel.bridge", 500ms, 5s);
  App app(shell, *s);
  {
    // The block limits the freeze to the load: the guard must be gone before the saves, which need
    // a keyring that answers.
    auto frozen = keyring.freeze();
    app.register_state(std::make_unique<AppState>(load_settings(app)));
  }
  Config cfg = app.state().config.copy();
  // After the failed read both fields look as if the user had cleared them. Since writing "" to
  // the store deletes an entry, save_config must not pass these on as they are.
  ASSERT_EQ(cfg.bridge_token, "");
  ASSERT_EQ(cfg.admin_pin, "");

  // The page sends back the empty fields it was shown.
  cfg.local_rtmp = "rtmp://127.0.0.1/live/neu";
  auto saved = save_config(app, cfg);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(store()->read("bridge_token").value(), "stored-token");
  EXPECT_EQ(store()->read("admin_pin").value(), "stored-pin");
  // The log is counted from the start, so the two warnings are those of the load and the first
  // save together.
  EXPECT_EQ(shell.log_messages("warn").size(), 2u);

  // A typed value replaces the stored one.
  cfg.bridge_token = "new-token";
  saved = save_config(app, cfg);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(store()->read("bridge_token").value(), "new-token");
  // The admin_pin field is still empty in this second save and is still kept: the protection
  // outlasts one save and works field by field.
  EXPECT_EQ(store()->read("admin_pin").value(), "stored-pin");
}

// The bounds' setting: whole milliseconds; anything else keeps the default and says so.
struct BoundsCase {
  const char* name;
  // Without a value the setting is unset and the default applies silently; an empty string counts
  // as set and is complained about, as the "not_numbers" row shows.
  std::optional<std::string_view> read;
  std::optional<std::string_view> write;
  KeyringBounds expected;
  // Exact texts in order, the read setting's before the write setting's.
  std::vector<std::string> complaints;
};

class KeyringBoundsSetting : public ::testing::TestWithParam<BoundsCase> {};

TEST_P(KeyringBoundsSetting, TakesWholeMillisecondsOrKeepsTheDefault) {
  const BoundsCase& c = GetParam();
  std::vector<std::string> complaints;
  EXPECT_EQ(keyring_bounds_from(c.read, c.write, complaints), c.expected);
  EXPECT_EQ(complaints, c.complaints);
}

// These serve the rows where a default must survive. The "unset" row and the texts spell the
// figures out, so a changed default fails there.
constexpr auto kReadDefault = kDefaultKeyringBounds.read;
constexpr auto kWriteDefault = kDefaultKeyringBounds.write;

// Both ends are covered: 1 and 600000 are taken, 0 and 600001 refused. Units, signs and leading
// blanks are refused too. Each setting is judged alone: "abc" with "700" keeps 5000 ms for reading
// but takes 700 ms for writing.
INSTANTIATE_TEST_SUITE_P(
    Table, KeyringBoundsSetting,
    ::testing::Values(
        BoundsCase{"unset", std::nullopt, std::nullopt, {5s, 20s}, {}},
        BoundsCase{"both", "1500", "3000", {1500ms, 3000ms}, {}},
        BoundsCase{"read_only", "200", std::nullopt, {200ms, kWriteDefault}, {}},
        BoundsCase{"limits", "1", "600000", {1ms, 600s}, {}},
        BoundsCase{"zero", "0", std::nullopt, {kReadDefault, kWriteDefault},
                   {"QUORVEL_KEYRING_READ_TIMEOUT_MS=\"0\" ignored: expected whole milliseconds from 1 to 600000; "
                    "keeping 5000"}},
        BoundsCase{"too_long", std::nullopt, "600001", {kReadDefault, kWriteDefault},
                   {"QUORVEL_KEYRING_WRITE_TIMEOUT_MS=\"600001\" ignored: expected whole milliseconds from 1 to "
                    "600000; keeping 20000"}},
        BoundsCase{"not_numbers", "2s", "", {kReadDefault, kWriteDefault},
                   {"QUORVEL_KEYRING_READ_TIMEOUT_MS=\"2s\" ignored: expected whole milliseconds from 1 to 600000; "
                    "keeping 5000",
                    "QUORVEL_KEYRING_WRITE_TIMEOUT_MS=\"\" ignored: expected whole milliseconds from 1 to 600000; "
                    "keeping 20000"}},
        BoundsCase{"sign_and_blank", "-5", " 100", {kReadDefault, kWriteDefault},
                   {"QUORVEL_KEYRING_READ_TIMEOUT_MS=\"-5\" ignored: expected whole milliseconds from 1 to 600000; "
                    "keeping 5000",
                    "QUORVEL_KEYRING_WRITE_TIMEOUT_MS=\" 100\" ignored: expected whole milliseconds from 1 to 600000; "
                    "keeping 20000"}},
        BoundsCase{"one_bad_one_good", "abc", "700", {kReadDefault, 700ms},
                   {"QUORVEL_KEYRING_READ_TIMEOUT_MS=\"abc\" ignored: expected whole milliseconds from 1 to 600000; "
                    "keeping 5000"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel
