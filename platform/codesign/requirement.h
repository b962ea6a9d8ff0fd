// Code requirements: the small language in which a signature's designated
// requirement is written and against which a signature is checked.
//
//   requirement := clause { "and" clause }
//   clause      := "identifier" [ "=" ] STRING
//                | "anchor" "apple" [ "generic" ]
//                | "certificate" "leaf" "[" "subject.OU" "]" "=" STRING
//   STRING      := '"' { any character but '"' and '\', or '\"', or '\\' } '"'
//
// "anchor apple" holds for code signed under a platform anchor, "anchor apple
// generic" for code signed under any configured anchor. Anything else does not
// compile, and a requirement that does not compile matches nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::platform::codesign {

struct Signature;

class Requirement {
 public:
  // Parses text; nothing when it is not a requirement of the grammar above.
  static std::optional<Requirement> compile(std::string_view text);

  // True when the (already verified) signature satisfies every clause.
  bool isSatisfiedBy(const Signature& signature) const;

  // The canonical text: clauses joined by " and ", every value quoted.
  std::string text() const;

 private:
  enum class Kind { identifier, anchorPlatform, anchorGeneric, leafOU };
  struct Clause {
    Kind kind;
    std::string value;
  };
  std::vector<Clause> clauses_;
};

// Quotes value as a requirement string ('"' and '\' escaped).
std::string quoteRequirementString(std::string_view value);

}  // namespace kvr::platform::codesign
