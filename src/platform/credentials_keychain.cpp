// Credential store on macOS: generic passwords in the user's Keychain.
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include "platform/credentials.h"

namespace quorvel {
namespace {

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
  CFPtr<CFStringRef> text(SecCopyErrorMessageString(status, nullptr));
  char buffer[512] = {};
  if (text && CFStringGetCString(text.get(), buffer, sizeof buffer, kCFStringEncodingUTF8)) return buffer;
  return "Keychain-Fehler " + std::to_string(status);
}

class KeychainStore final : public CredentialStore {
 public:
  explicit KeychainStore(std::string service) : service_(std::move(service)) {}

  std::expected<std::optional<std::string>, std::string> read(std::string_view account) override {
    auto query = base_query(account);
    CFDictionarySetValue(query.get(), kSecReturnData, kCFBooleanTrue);
    CFDictionarySetValue(query.get(), kSecMatchLimit, kSecMatchLimitOne);
    CFTypeRef result = nullptr;
    const OSStatus status = SecItemCopyMatching(query.get(), &result);
    CFPtr<CFTypeRef> owned(result);
    if (status == errSecItemNotFound) return std::optional<std::string>{};
    if (status != errSecSuccess) return std::unexpected(message_for(status));
    auto data = static_cast<CFDataRef>(result);
    return std::optional<std::string>(
        std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data)), CFDataGetLength(data)));
  }

  std::expected<void, std::string> write(std::string_view account, std::string_view value) override {
    auto query = base_query(account);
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

 private:
  CFPtr<CFMutableDictionaryRef> base_query(std::string_view account) {
    CFPtr<CFMutableDictionaryRef> query(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    auto service = cf_string(service_);
    auto acc = cf_string(account);
    CFDictionarySetValue(query.get(), kSecClass, kSecClassGenericPassword);
    CFDictionarySetValue(query.get(), kSecAttrService, service.get());
    CFDictionarySetValue(query.get(), kSecAttrAccount, acc.get());
    return query;
  }

  std::string service_;
};

}  // namespace

std::unique_ptr<CredentialStore> make_platform_credential_store(std::string service) {
  return std::make_unique<KeychainStore>(std::move(service));
}

}  // namespace quorvel
