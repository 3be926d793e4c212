// Credential store on macOS: generic passwords in the user's Keychain.
// Every call is bounded like the Secret Service store on Linux: a Keychain that shows
// an unlock or access prompt, or a security daemon that does not answer, must never
// hang the application. Each call runs on a thread of its own and the caller stops
// waiting at the deadline; the call then finishes (or waits for the prompt) on its own,
// and a read's late answer can still be collected.
// A locked Keychain, a refused prompt or a time-out is an error, never "no entry".
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/credentials.h"
#include "platform/ordered_writes.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// The set-up step waits this long for a read, so the page gets its settings soon; a
// write may wait for the user to answer the Keychain's prompt. A read that runs out of
// time goes on: after an update the Keychain asks whether the application may read its
// items, and a person needs longer than that to answer. Its late answer fills the
// settings in (`late_answer`).
constexpr std::chrono::milliseconds kReadTimeout = 5s;
constexpr std::chrono::milliseconds kWriteTimeout = 20s;
constexpr const char* kTimedOut = "Zeitüberschreitung beim Schlüsselbund";

// One call on a thread of its own; all it touches is in here or captured by value, so
// nothing dangles when the caller stops waiting.
template <class T>
struct Call {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::expected<T, std::string>> result;

  // The result, or nullopt once `timeout` has passed.
  std::optional<std::expected<T, std::string>> wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, timeout, [&] { return result.has_value(); })) return std::nullopt;
    return result;
  }
  // The result, or nullopt once `stop` comes.
  std::optional<std::expected<T, std::string>> wait(StopToken stop) {
    StopCallback wake(stop, [this] {
      { std::lock_guard lock(mutex); }
      cv.notify_all();
    });
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return result.has_value() || stop.stop_requested(); });
    return result;
  }
};

template <class T>
std::expected<std::shared_ptr<Call<T>>, std::string> start(std::function<std::expected<T, std::string>()> op) {
  auto call = std::make_shared<Call<T>>();
  try {
    std::thread([call, op = std::move(op)] {
      auto result = op();
      {
        std::lock_guard lock(call->mutex);
        call->result = std::move(result);
      }
      call->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return call;
}

struct CFRelease_ {
  void operator()(CFTypeRef ref) const {
    if (ref) CFRelease(ref);
  }
};
template <class T>
using CFPtr = std::unique_ptr<std::remove_pointer_t<T>, CFRelease_>;

CFPtr<CFStringRef> cf_string(std::string_view text) {
  return CFPtr<CFStringRef>(CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(text.data()),
                                                    static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8,
                                                    false));
}

std::string message_for(OSStatus status) {
  switch (status) {
    case errSecInteractionNotAllowed:
    case errSecInteractionRequired:
      return "Schlüsselbund ist gesperrt";
    case errSecUserCanceled:
    case errSecAuthFailed:
      return "Zugriff auf den Schlüsselbund abgelehnt";
    case errSecNoSuchKeychain:
    case errSecNotAvailable:
      return "Kein Schlüsselbund verfügbar";
    default:
      break;
  }
  CFPtr<CFStringRef> text(SecCopyErrorMessageString(status, nullptr));
  char buffer[512] = {};
  if (text && CFStringGetCString(text.get(), buffer, sizeof buffer, kCFStringEncodingUTF8)) return buffer;
  return "Keychain-Fehler " + std::to_string(status);
}

CFPtr<CFMutableDictionaryRef> base_query(const std::string& service_name, const std::string& account) {
  CFPtr<CFMutableDictionaryRef> query(CFDictionaryCreateMutable(
      nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  auto service = cf_string(service_name);
  auto acc = cf_string(account);
  CFDictionarySetValue(query.get(), kSecClass, kSecClassGenericPassword);
  CFDictionarySetValue(query.get(), kSecAttrService, service.get());
  CFDictionarySetValue(query.get(), kSecAttrAccount, acc.get());
  return query;
}

std::expected<std::optional<std::string>, std::string> lookup(const std::string& service,
                                                              const std::string& account) {
  auto query = base_query(service, account);
  CFDictionarySetValue(query.get(), kSecReturnData, kCFBooleanTrue);
  CFDictionarySetValue(query.get(), kSecMatchLimit, kSecMatchLimitOne);
  CFTypeRef result = nullptr;
  const OSStatus status = SecItemCopyMatching(query.get(), &result);
  CFPtr<CFTypeRef> owned(result);
  if (status == errSecItemNotFound) return std::optional<std::string>{};
  if (status != errSecSuccess) return std::unexpected(message_for(status));
  if (result == nullptr || CFGetTypeID(result) != CFDataGetTypeID()) {
    return std::unexpected(std::string("Schlüsselbund: unerwartete Antwort"));
  }
  auto data = static_cast<CFDataRef>(result);
  const auto bytes = reinterpret_cast<const char*>(CFDataGetBytePtr(data));
  return std::optional<std::string>(std::string(bytes, static_cast<size_t>(CFDataGetLength(data))));
}

std::expected<void, std::string> store(const std::string& service, const std::string& account,
                                       const std::string& value) {
  auto query = base_query(service, account);
  if (value.empty()) {
    const OSStatus status = SecItemDelete(query.get());
    if (status == errSecSuccess || status == errSecItemNotFound) return {};
    return std::unexpected(message_for(status));
  }
  CFPtr<CFDataRef> data(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(value.data()),
                                     static_cast<CFIndex>(value.size())));
  CFPtr<CFMutableDictionaryRef> add(CFDictionaryCreateMutableCopy(nullptr, 0, query.get()));
  CFDictionarySetValue(add.get(), kSecValueData, data.get());
  OSStatus status = SecItemAdd(add.get(), nullptr);
  if (status == errSecDuplicateItem) {
    CFPtr<CFMutableDictionaryRef> update(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    CFDictionarySetValue(update.get(), kSecValueData, data.get());
    status = SecItemUpdate(query.get(), update.get());
  }
  if (status != errSecSuccess) return std::unexpected(message_for(status));
  return {};
}

class KeychainStore final : public CredentialStore {
 public:
  explicit KeychainStore(std::string service) : service_(std::move(service)) {}

  CredentialRead read(std::string_view account) override {
    auto call = start<std::optional<std::string>>(
        [service = service_, account = std::string(account)] { return lookup(service, account); });
    if (!call) return std::unexpected(call.error());
    if (auto result = (*call)->wait_for(kReadTimeout)) return std::move(*result);
    std::lock_guard lock(mutex_);
    waiting_reads_[std::string(account)] = *call;
    return std::unexpected(std::string(kTimedOut));
  }

  std::optional<CredentialRead> late_answer(std::string_view account, StopToken stop) override {
    std::shared_ptr<Call<std::optional<std::string>>> call;
    {
      std::lock_guard lock(mutex_);
      auto it = waiting_reads_.find(account);
      if (it == waiting_reads_.end()) return std::nullopt;
      call = std::move(it->second);
      waiting_reads_.erase(it);
    }
    return call->wait(stop);
  }

  // SecItemAdd/SecItemUpdate may wait on a prompt well past the bound: one write per
  // account at a time, in order, so the prompt answered last can never store an older
  // value over a newer one (platform/ordered_writes.h).
  std::expected<void, std::string> write(std::string_view account, std::string_view value) override {
    return writes_.write(account, value, kWriteTimeout);
  }

  void on_late_write(LateWrite report) override { writes_.on_settled(std::move(report)); }

 private:
  std::string service_;
  OrderedWrites writes_{[service = service_](const std::string& account, const std::string& value) {
    return store(service, account, value);
  }};
  std::mutex mutex_;
  // Reads that ran out of time and still wait on the Keychain's prompt, by account.
  std::map<std::string, std::shared_ptr<Call<std::optional<std::string>>>, std::less<>> waiting_reads_;
};

}  // namespace

std::unique_ptr<CredentialStore> make_platform_credential_store(std::string service) {
  return std::make_unique<KeychainStore>(std::move(service));
}

}  // namespace quorvel
