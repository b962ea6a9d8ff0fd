/*
 * Carries SecureStore across a method channel in both directions. On the host, SecureStorePlugin
 * hands each incoming call to serve, which checks the arguments, calls the real store and answers
 * with either the text or an error code. On the client, ChannelSecureStore builds the same "read"
 * and "write" calls and turns the answers back into ReadResult or StoreError. errorCode and
 * errorOf are inverses over the wire codes. encodeOptions and decodeOptions agree on a map of
 * exactly five entries. Secret texts in decoded calls and answers are wiped once they are passed
 * on.
 */
#include "platform/keychain/secure_store_channel.h"

namespace kvr::keychain {
namespace {

using toolkit::EncodableMap;
using toolkit::EncodableValue;
using toolkit::MethodCall;
using toolkit::MethodResponse;
using toolkit::MethodResult;

constexpr const char* kUnlockedThisDevice = "unlocked_this_device";
constexpr const char* kInvalidArguments = "invalid_arguments";

// StoreError::failed breaks out of the switch to the shared "failed" return, as does any value the
// switch does not name.
const char* errorCode(StoreError error) {
  switch (error) {
    case StoreError::locked:
      return "locked";
    case StoreError::unavailable:
      return "unavailable";
    case StoreError::accessDenied:
      return "access_denied";
    case StoreError::unsupportedOptions:
      return "unsupported_options";
    case StoreError::failed:
      break;
  }
  return "failed";
}

// Only called for answers that are not a success. A code outside the four known ones, such as
// "invalid_arguments", comes back as failed.
StoreError errorOf(const MethodResponse& response) {
  if (response.isNotImplemented()) {
    return StoreError::unavailable;  // no plugin on the host
  }
  if (!response.isError()) {
    return StoreError::failed;
  }
  // failed is left out of the list because it is the fallback anyway.
  for (StoreError e : {StoreError::locked, StoreError::unavailable, StoreError::accessDenied,
                       StoreError::unsupportedOptions}) {
    if (response.error().code == errorCode(e)) {
      return e;
    }
  }
  return StoreError::failed;
}

// Null when the entry is missing; otherwise whatever ifString gives for it.
const std::string* textArgument(const EncodableMap& map, const char* key) {
  const EncodableValue* value = map.find(key);
  return value ? value->ifString() : nullptr;
}

// Serves one call; answers exactly once and lets nothing escape.
QCoro::Task<void> serve(std::shared_ptr<SecureStore> store, MethodCall call, MethodResult result) {
  // The decoded call may hold the secret written: wiped however the call ends.
  struct WipeCall {
    // The destructor runs when the coroutine frame goes, so the decoded arguments are wiped after
    // every co_return and after the catch.
    EncodableValue& arguments;
    ~WipeCall() { toolkit::wipeTexts(arguments); }
  } wipeCall{call.arguments};
  try {
    const bool isRead = call.method == "read";
    // On the client side, errorOf turns this not-implemented answer into StoreError::unavailable.
    if (!isRead && call.method != "write") {
      result.notImplemented();
      co_return;
    }
    const EncodableMap* args = call.arguments.ifMap();
    const std::string* key = args ? textArgument(*args, "key") : nullptr;
    // The value is looked up only for a write; a read that carries one simply ignores it.
    const std::string* value = args && !isRead ? textArgument(*args, "value") : nullptr;
    const EncodableValue* rawOptions = args ? args->find("options") : nullptr;
    const std::optional<StoreOptions> options = rawOptions ? decodeOptions(*rawOptions) : std::nullopt;
    // An empty key is refused, and so are missing options: they are never replaced by defaults.
    // For example, {"key": "", "options": …} is answered with invalid_arguments.
    if (!key || key->empty() || (!isRead && !value) || !options) {
      result.error(kInvalidArguments);
      co_return;
    }
    if (isRead) {
      ReadResult read = co_await store->read(*key, *options);
      if (read.error) {
        result.error(errorCode(*read.error));
      } else if (read.value) {
        // The secret read goes out in the encoded answer only.
        EncodableValue answer(std::move(*read.value));
        result.success(answer);
        toolkit::wipeTexts(answer);
      } else {
        // No item is a success with no value, which ChannelSecureStore::read sees as null and
        // reports as an absent item.
        result.success();
      }
    } else {
      // The store gets the only copy besides the decoded call, and wipes it.
      const std::optional<StoreError> error = co_await store->write(*key, *value, *options);
      if (error) {
        result.error(errorCode(*error));
      } else {
        result.success();
      }
    }
  } catch (...) {
    // An exception anywhere in the decoding or the store call is answered with the same code as
    // StoreError::failed.
    result.error("failed");
  }
}

}  // namespace

// Always five entries, with accessibility as the one text decodeOptions accepts.
EncodableValue encodeOptions(const StoreOptions& options) {
  return EncodableMap{
      {"accountName", EncodableValue(options.accountName)},
      {"accessibility", kUnlockedThisDevice},
      {"synchronizable", options.synchronizable},
      {"useSecureEnclave", options.useSecureEnclave},
      {"useDataProtectionKeychain", options.useDataProtectionKeychain},
  };
}

std::optional<StoreOptions> decodeOptions(const EncodableValue& value) {
  const EncodableMap* map = value.ifMap();
  // Each of the five required keys must be found below, so a size of exactly five also rules out
  // any extra key.
  if (!map || map->size() != 5) {
    return std::nullopt;
  }
  const std::string* account = textArgument(*map, "accountName");
  const std::string* accessibility = textArgument(*map, "accessibility");
  const auto flag = [map](const char* key) -> const bool* {
    const EncodableValue* v = map->find(key);
    return v ? v->ifBool() : nullptr;
  };
  const bool* synchronizable = flag("synchronizable");
  const bool* enclave = flag("useSecureEnclave");
  const bool* dataProtection = flag("useDataProtectionKeychain");
  // A wrong type fails like a missing entry, because ifString and ifBool are what produce the null
  // pointers.
  if (!account || !accessibility || *accessibility != kUnlockedThisDevice || !synchronizable || !enclave ||
      !dataProtection) {
    return std::nullopt;
  }
  StoreOptions options;
  options.accountName = *account;
  options.accessibility = Accessibility::unlockedThisDevice;
  options.synchronizable = *synchronizable;
  options.useSecureEnclave = *enclave;
  options.useDataProtectionKeychain = *dataProtection;
  return options;
}

SecureStorePlugin::SecureStorePlugin(toolkit::BinaryMessenger& messenger, std::shared_ptr<SecureStore> store)
    : store_(std::move(store)), channel_(messenger, kSecureStoreChannel) {
  // The handler does not await serve's task. The store it passes is a copy of the shared pointer,
  // so the store outlives the plugin for as long as a call is in progress.
  channel_.setMethodCallHandler([store = store_](MethodCall call, MethodResult result) {
    serve(store, std::move(call), std::move(result));
  });
}

// Gives false when the registry has no registrar for the name. Otherwise the registrar owns the
// plugin, and the plugin's channel uses the registrar's messenger.
bool registerSecureStorePlugin(toolkit::PluginRegistry& registry, std::shared_ptr<SecureStore> store) {
  toolkit::PluginRegistrar* registrar = registry.registrarForPlugin(kSecureStorePluginName);
  if (!registrar) {
    return false;
  }
  registrar->addPlugin(std::make_unique<SecureStorePlugin>(registrar->messenger(), std::move(store)));
  return true;
}

ChannelSecureStore::ChannelSecureStore(toolkit::BinaryMessenger& messenger)
    : channel_(std::make_shared<toolkit::MethodChannel>(messenger, kSecureStoreChannel)) {}

QCoro::Task<ReadResult> ChannelSecureStore::read(std::string key, StoreOptions options) {
  // Hold the channel across the wait: the store may be dropped meanwhile.
  const std::shared_ptr<toolkit::MethodChannel> channel = channel_;
  EncodableMap args{{"key", EncodableValue(key)}, {"options", encodeOptions(options)}};
  MethodResponse response = co_await channel->call("read", EncodableValue(std::move(args)));
  if (!response.isSuccess()) {
    co_return ReadResult{errorOf(response), std::nullopt};
  }
  // A null value matches the bare success() of serve for no item.
  if (response.value().isNull()) {
    co_return ReadResult{};
  }
  // The text is copied into the result before the response's text is wiped. value() is const,
  // which is why the const_cast is needed to wipe it.
  if (const std::string* text = response.value().ifString()) {
    ReadResult result{std::nullopt, *text};
    // The answer's copy of the secret goes; the caller's is the only one left.
    toolkit::wipeTexts(const_cast<EncodableValue&>(response.value()));
    co_return result;
  }
  // A success carrying anything other than null or text is reported as failed.
  co_return ReadResult{StoreError::failed, std::nullopt};
}

QCoro::Task<std::optional<StoreError>> ChannelSecureStore::write(std::string key, std::string value,
                                                                  StoreOptions options) {
  // Held for the same reason as in read.
  const std::shared_ptr<toolkit::MethodChannel> channel = channel_;
  // Built by moves: the only copy of the value is the call's, which the channel wipes once sent.
  EncodableMap args;
  args.insert("key", EncodableValue(std::move(key)));
  args.insert("value", EncodableValue(std::move(value)));
  args.insert("options", encodeOptions(options));
  const MethodResponse response = co_await channel->call("write", EncodableValue(std::move(args)));
  // Error codes map back through errorOf; for example, "locked" becomes StoreError::locked.
  if (!response.isSuccess()) {
    co_return errorOf(response);
  }
  co_return std::nullopt;
}

}  // namespace kvr::keychain
