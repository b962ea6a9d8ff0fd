// Name and address lookups through the C library, behind a small interface so
// that tests can answer them without a network.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace kvr::platform {

class Resolver {
 public:
  virtual ~Resolver() = default;
  // The first IPv4 address of host as dotted text (getaddrinfo, IPv4,
  // datagram), or nothing. Blocks in the system resolver.
  virtual std::optional<std::string> resolveIPv4(const std::string& host) = 0;
  // The first IPv4 address of the named interface as dotted text
  // (getifaddrs), or nothing. Does not touch the network.
  virtual std::optional<std::string> interfaceIPv4(const std::string& interfaceName) = 0;
};

// The C library's resolver.
class SystemResolver final : public Resolver {
 public:
  std::optional<std::string> resolveIPv4(const std::string& host) override;
  std::optional<std::string> interfaceIPv4(const std::string& interfaceName) override;
};

// True when text is a dotted IPv4 address that inet_pton accepts.
bool isDottedIPv4(const std::string& text);

}  // namespace kvr::platform
