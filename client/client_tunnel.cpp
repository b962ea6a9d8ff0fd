/*
 * Turns maps reported by the host into the client's tunnel state, platform capabilities and
 * application entries. TunnelState::parse requires one of six known states, accepts an optional
 * valid server, merges the stage and failure reports into one detail text and keeps only two error
 * codes. Capabilities::parse reads missing or non-boolean flags as false and falls back to a fixed
 * reason text. ApplicationEntry::parse requires an id and a name and keeps an icon only when it
 * fits the size limit.
 */
#include "client/client_tunnel.h"

#include <QByteArray>
#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "client/client_errors.h"
#include "client/client_server.h"

namespace kvr::client {
namespace {

using toolkit::EncodableMap;
using toolkit::EncodableValue;

// Labels of the connection stages that some hosts report.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kStageLabels{{
    {"preflight", "접속 준비"},
    {"journal", "복구 기록"},
    {"device_selection", "VPN 장치 선택"},
    {"profile_create", "연결 설정"},
    {"eap_config", "인증 설정"},
    {"eap_credentials", "인증 준비"},
    {"ipsec_policy", "암호화 설정"},
    {"ras_dial", "서버 연결"},
    {"connection_proof", "연결 확인"},
    {"cleanup", "연결 복구"},
}};

constexpr std::array<std::string_view, 6> kStates{kStateDisconnected, kStateConnecting, kStateConnected,
                                                  kStateDisconnecting, kStateFailed, kStateUnknown};

// Null when the key is missing or its value is not a string, so callers treat both cases alike.
const std::string* textAt(const EncodableMap& map, const char* key) {
  const EncodableValue* value = map.find(key);
  return value ? value->ifString() : nullptr;
}

// "<stage label> · 오류 <code>" when the stage is known and the code is an
// integer from 1 to 2^32 - 1; none otherwise.
std::optional<std::string> stageLabel(const EncodableMap& map, const char* stageKey, const char* codeKey) {
  const std::string* stage = textAt(map, stageKey);
  const EncodableValue* codeValue = map.find(codeKey);
  const std::int64_t* code = codeValue ? codeValue->ifInt() : nullptr;
  // The code must be an integer from 1 to 4294967295; 0, a negative value, anything larger or a
  // non-integer gives none.
  if (!stage || !code || *code < 1 || *code > 4294967295LL) {
    return std::nullopt;
  }
  // An unknown stage name gives none even with a valid code.
  for (const auto& [name, label] : kStageLabels) {
    if (*stage == name) {
      std::string text(label);
      text += " · 오류 ";
      text += std::to_string(*code);
      return text;
    }
  }
  return std::nullopt;
}

}  // namespace

TunnelState TunnelState::parse(const EncodableMap& map) {
  TunnelState result;
  const std::string* state = textAt(map, "state");
  bool known = false;
  // A missing or non-text state leaves known false, so the throw comes before the dereference
  // below.
  for (std::string_view s : kStates) known = known || (state && *state == s);
  if (!known) {
    throw formatError("invalid_state");
  }
  result.state = *state;

  // A missing or null server leaves none; a present value must be a valid server host name, or the
  // whole state is rejected.
  if (const EncodableValue* server = map.find("server"); server && !server->isNull()) {
    const std::string* text = server->ifString();
    if (!text || !validServer(*text)) {
      throw formatError("invalid_state");
    }
    result.server = *text;
  }

  std::optional<std::string> stage = stageLabel(map, "stage", "nativeCode");
  std::optional<std::string> failure = stageLabel(map, "failureStage", "failureCode");
  // Both reports differ: the detail joins them with the failure first; equal reports or only one
  // give that label; neither gives none. For example, ras_dial code 5 as the stage and
  // eap_credentials code 7 as the failure yield the combined text.
  if (stage && failure && *stage != *failure) {
    result.detail = "원인: " + *failure + " / 정리: " + *stage;
  } else if (stage) {
    result.detail = std::move(stage);
  } else {
    result.detail = std::move(failure);
  }

  // Error texts other than the two known codes are dropped, leaving error unset instead of failing
  // the parse.
  if (const std::string* error = textAt(map, "error");
      error && (*error == kErrorRemoteDisconnected || *error == kErrorAuthenticationFailed)) {
    result.error = *error;
  }
  return result;
}

Capabilities Capabilities::parse(const EncodableMap& map) {
  // A missing key or a non-boolean value counts as false, so an empty map gives no capabilities.
  const auto flag = [&map](const char* key) {
    const EncodableValue* value = map.find(key);
    const bool* b = value ? value->ifBool() : nullptr;
    return b && *b;
  };
  Capabilities result;
  result.ikev2 = flag("ikev2");
  result.chinaBypass = flag("chinaBypass");
  result.applicationBypass = flag("applicationBypass");
  const std::string* reason = textAt(map, "reason");
  // Without a reason text, the fixed default reason is used.
  result.reason = reason ? *reason : "이 플랫폼에서는 지원하지 않습니다.";
  return result;
}

ApplicationEntry ApplicationEntry::parse(const EncodableValue& element) {
  const EncodableMap* map = element.ifMap();
  const std::string* id = map ? textAt(*map, "id") : nullptr;
  const std::string* name = map ? textAt(*map, "name") : nullptr;
  // A non-map element or a missing id or name rejects the entry; path and icon are optional.
  if (!id || !name) {
    throw formatError("invalid_apps");
  }
  ApplicationEntry entry{*id, *name, std::nullopt, std::nullopt};
  if (const std::string* path = textAt(*map, "path")) {
    entry.path = *path;
  }
  const EncodableValue* icon = map->find("icon");
  // An icon that is not bytes or is larger than kMaxIconBytes is dropped silently; one that fits
  // is kept as base64 text.
  if (const toolkit::Bytes* bytes = icon ? icon->ifBytes() : nullptr; bytes && bytes->size() <= kMaxIconBytes) {
    const QByteArray raw(reinterpret_cast<const char*>(bytes->data()), static_cast<qsizetype>(bytes->size()));
    entry.icon = raw.toBase64().toStdString();
  }
  return entry;
}

}  // namespace kvr::client
