/*
 * Checks server host names and turns one server object of the catalog document into a Server
 * record. serverHostname joins the number in decimal, a dot and the build's VPN domain, and
 * fromJson uses it to derive the host name that the object must repeat exactly. fromJson checks
 * the number, then the name, then the host name, and throws the format error "invalid_catalog" at
 * the first rule broken.
 */
#include "client/client_server.h"

#include <kelvora/build_settings.h>

#include "client/client_errors.h"
#include "platform/text/host_name.h"

namespace kvr::client {
namespace {

constexpr std::string_view kDomain = KVR_VPN_DOMAIN;

}  // namespace

bool validServer(std::string_view text) { return text::isServerHostName(text); }

std::string serverHostname(int number) {
  std::string name = std::to_string(number);
  name += '.';
  name += kDomain;
  return name;
}

Server Server::fromJson(const Json& object) {
  const auto invalid = [] { return formatError("invalid_catalog"); };
  if (!object.is_object()) {
    throw invalid();
  }
  const auto number = object.find("number");
  if (number == object.end() || !number->is_number_integer()) {
    throw invalid();
  }
  long long value = 0;
  // The JSON library stores every non-negative integer as unsigned, so the bound is checked before
  // the cast; this keeps a huge value from wrapping to a negative long long that could slip past
  // the range check.
  if (number->is_number_unsigned()) {
    const auto u = number->get<unsigned long long>();
    if (u > static_cast<unsigned long long>(kMaxServerNumber)) {
      throw invalid();
    }
    value = static_cast<long long>(u);
  } else {
    value = number->get<long long>();
  }
  if (value < kMinServerNumber || value > kMaxServerNumber) {
    throw invalid();
  }
  const auto name = object.find("name");
  if (name == object.end() || !name->is_string()) {
    throw invalid();
  }
  const auto points = decodeUtf8(name->get_ref<const std::string&>());
  // The name must be well-formed UTF-8, not blank after trimming, at most 80 UTF-16 units and free
  // of C0 and C1 control characters; for example, 40 emoji count 80 units and pass, while 41 fail.
  if (!points || blankAfterTrim(*points) || utf16Length(*points) > kMaxServerNameUnits ||
      containsInRange(*points, 0x00, 0x1F) || containsInRange(*points, 0x7F, 0x9F)) {
    throw invalid();
  }
  Server server{static_cast<int>(value), name->get<std::string>(), serverHostname(static_cast<int>(value))};
  const auto hostname = object.find("hostname");
  // The sent host name must equal the derived one byte for byte, so number 7 with hostname "07."
  // plus the domain fails.
  if (hostname == object.end() || !hostname->is_string() ||
      hostname->get_ref<const std::string&>() != server.hostname) {
    throw invalid();
  }
  return server;
}

}  // namespace kvr::client
