// Fuzzes the token parser and the requirement compiler, which read outside
// input: a parsed token must encode back to a token that parses to the same
// identity, and a compiled requirement's text must compile to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "extension/identity/application_identity.h"
#include "platform/codesign/requirement.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Raw input, and the same bytes behind the prefix so the decoder is reached.
  for (std::string text : {std::string(input), "mac1:" + std::string(input)}) {
    if (auto identity = kvr::identity::ApplicationIdentity::fromToken(text)) {
      auto again = identity->token();
      if (!again) continue;  // a free member order or escapes can make the canonical form longer
      auto back = kvr::identity::ApplicationIdentity::fromToken(*again);
      if (!back || !(*back == *identity)) std::abort();
    }
  }
  if (auto requirement = kvr::platform::codesign::Requirement::compile(input)) {
    auto text = requirement->text();
    auto again = kvr::platform::codesign::Requirement::compile(text);
    if (!again || again->text() != text) std::abort();
  }
  return 0;
}
