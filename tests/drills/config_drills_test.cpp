// Fault drills for the settings file: a configuration directory that is full, and
// config.json replaced by a directory. The old file and the settings in memory must
// survive, and the page must get the system's reason.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/commands.h"
#include "core/config.h"
#include "mounts.h"
#include "test_support.h"

namespace quorvel {
namespace {
namespace fs = std::filesystem;

// Directory iteration has no specified order, so the names are sorted to let callers compare them
// with a literal list.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Fits only commands that reply before dispatch returns: the callback writes into a local by
// reference, so a later reply would reach a dead object. If no reply comes, the preset error is
// returned and the caller's check fails.
CommandResult call(test::TestApp& t, std::string_view name, Json args = Json::object()) {
  CommandResult result = std::unexpected(std::string("keine Antwort"));
  dispatch(t.app, name, args, [&](CommandResult r) { result = std::move(r); });
  return result;
}

Config settings(std::string local, std::string token) {
  Config c = Config::defaults();
  c.local_rtmp = std::move(local);
  c.bridge_token = std::move(token);
  return c;
}

// Fills the file system holding `dir` until a write is refused.
void fill(const fs::path& dir) {
  const int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string block(4096, 'f');
  // A short write still counts as progress, so the loop goes on into the last free bytes and ends
  // only when write returns 0 or -1.
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  // Proves the loop ended for lack of space and not on another error. A fatal assertion here
  // leaves only this helper; the calling test carries on.
  ASSERT_EQ(err, ENOSPC);
}

TEST(ConfigDrill, FullDirectoryKeepsTheOldFileTheSecretsAndTheSettings) {
  test::TestApp t;
  const fs::path dir = t.dir.path() / "config";
  fs::create_directories(dir);
  // Mounted before the first save, so that config.json and the filler share the same 16 KiB.
  auto mount = test::ScopedMount::tmpfs(dir, "16k");
  if (!mount.ok()) GTEST_SKIP() << "cannot mount a small tmpfs here (" << mount.error() << ")";

  const Config old = settings("rtmp://127.0.0.1/live/alt", "token-alt");
  ASSERT_TRUE(call(t, "save_config", {{"cfg", config_to_json(old)}}));
  const std::string before = test::read_text(dir / "config.json");
  // Read after the successful first save, so the later comparison counts only writes made by the
  // failing one.
  const int writes = t.credentials.writes;
  fill(dir);

  const Config next = settings("rtmp://127.0.0.1/live/neu", "token-neu");
  const CommandResult saved = call(t, "save_config", {{"cfg", config_to_json(next)}});

  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "Schreiben fehlgeschlagen: No space left on device");
  EXPECT_EQ(test::read_text(dir / "config.json"), before);
  // The exact list also catches a leftover file under any other name.
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"config.json", "filler"})) << "no temporary left";
  EXPECT_EQ(t.credentials.writes, writes) << "secrets are stored only after the file";
  EXPECT_EQ(t.credentials.entries.at("bridge_token"), "token-alt");
  EXPECT_EQ(call(t, "get_config"), CommandResult(config_to_json(old)));

  // Space again: the same save goes through.
  fs::remove(dir / "filler");
  EXPECT_TRUE(call(t, "save_config", {{"cfg", config_to_json(next)}}));
  EXPECT_EQ(call(t, "get_config"), CommandResult(config_to_json(next)));
}

TEST(ConfigDrill, FileReplacedByADirectoryLoadsDefaultsAndIsNeverOverwritten) {
  test::TestApp t;
  // The token is placed only in the credential store, so finding it in the loaded settings shows
  // that load_config merges it in even when the file is unreadable.
  t.credentials.entries = {{"bridge_token", "token-alt"}};
  const fs::path file = t.dir.path() / "config" / "config.json";
  // Creates config.json itself as a directory, along with its parent.
  fs::create_directories(file);
  // Gives the directory content whose loss would show that a save had removed or replaced it.
  test::write_text(file / "inside.txt", "bleibt\n");

  const Config loaded = load_config(t.app);

  Config expected = Config::defaults();
  expected.bridge_token = "token-alt";
  EXPECT_EQ(config_to_json(loaded), config_to_json(expected));
  EXPECT_TRUE(t.shell.events().empty()) << "loading is silent";

  const CommandResult saved =
      call(t, "save_config", {{"cfg", config_to_json(settings("rtmp://127.0.0.1/live/x", "t"))}});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "Schreiben fehlgeschlagen: Is a directory");
  EXPECT_EQ(test::read_text(file / "inside.txt"), "bleibt\n");
  EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"config.json"}) << "no temporary left";
}

}  // namespace
}  // namespace quorvel
