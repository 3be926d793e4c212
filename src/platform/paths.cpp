/*
 * Works out the user's directories from environment variables first and system queries second, and
 * the executable's from the system alone. The configuration paths build on each other, and a
 * failed home lookup passes up through them unchanged as error text. No directory is created here.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "platform/os_error.h"

namespace quorvel {
namespace fs = std::filesystem;

std::expected<fs::path, std::string> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return fs::path(home);
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no limit to suggest; 16384 bytes then serve.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  const int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result);
  // getpwuid_r returns the error number itself; a user without an entry gives 0 and a null result,
  // caught below.
  if (rc != 0) return std::unexpected(os_error(rc));
  if (result == nullptr || result->pw_dir == nullptr || *result->pw_dir == '\0') {
    return std::unexpected(std::string("Home-Verzeichnis nicht gefunden"));
  }
  // pw_dir points into the local buffer, so the path has to copy it before the function returns.
  return fs::path(result->pw_dir);
}

std::expected<fs::path, std::string> user_config_base_dir() {
#if defined(__APPLE__)
  auto home = home_dir();
  if (!home) return home;
  return *home / "Library" / "Application Support";
#else
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return fs::path(xdg);
  }
  auto home = home_dir();
  if (!home) return home;
  return *home / ".config";
#endif
}

std::expected<fs::path, std::string> app_config_dir_for_user() {
  auto base = user_config_base_dir();
  if (!base) return base;
  return *base / kAppIdentifier;
}

fs::path temp_dir() {
  // Taken as given, without the check temp_directory_path makes that it names a directory.
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') return fs::path(tmp);
  std::error_code ec;
  fs::path system = fs::temp_directory_path(ec);
  if (!ec && !system.empty()) return system;
  return fs::path("/tmp");
}

std::expected<fs::path, std::string> executable_dir() {
  fs::path exe;
#if defined(__APPLE__)
  uint32_t size = 0;
  // With size 0 this call only stores the needed length in size, which the allocation and the
  // second call rely on.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buffer(size + 1);
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
    return std::unexpected(std::string("Pfad der Anwendung nicht verfügbar"));
  }
  std::error_code ec;
  exe = fs::canonical(buffer.data(), ec);
  if (ec) return std::unexpected(ec.message());
#else
  std::error_code ec;
  exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
#endif
  if (!exe.has_parent_path()) return std::unexpected(std::string("kein übergeordnetes Verzeichnis"));
  return exe.parent_path();
}

}  // namespace quorvel
