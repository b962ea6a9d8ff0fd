/*
 * Parses requirement text into a list of clauses, checks a Signature against them and prints them
 * back. Lexer hands out one token per next() call. compile() accepts one clause, then expects
 * "and" or the end, and fails on anything else. isSatisfiedBy() and text() only walk the compiled
 * clauses, so text() gives the canonical form even where the input left out the optional "=".
 */
#include "platform/codesign/requirement.h"

#include "platform/codesign/static_code.h"

namespace kvr::platform::codesign {
namespace {

struct Token {
  // bad stands for a character no rule takes, or a string that is unterminated or holds a wrong
  // escape. compile() then fails, since no clause or "and" matches it.
  enum class Type { word, string, open, close, equals, end, bad } type;
  std::string text;
};

class Lexer {
 public:
  explicit Lexer(std::string_view in) : in_(in) {}

  Token next() {
    while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r')) ++pos_;
    if (pos_ >= in_.size()) return {Token::Type::end, {}};
    char c = in_[pos_];
    if (c == '[') return ++pos_, Token{Token::Type::open, "["};
    if (c == ']') return ++pos_, Token{Token::Type::close, "]"};
    if (c == '=') return ++pos_, Token{Token::Type::equals, "="};
    if (c == '"') return quoted();
    // Words take letters, digits, '.' and '_', so subject.OU lexes as one word. For example,
    // "anchor apple" yields word anchor, word apple, end.
    if (isWordChar(c)) {
      std::size_t start = pos_;
      while (pos_ < in_.size() && isWordChar(in_[pos_])) ++pos_;
      return {Token::Type::word, std::string(in_.substr(start, pos_ - start))};
    }
    return {Token::Type::bad, {}};
  }

 private:
  static bool isWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
  }

  Token quoted() {
    std::string value;
    ++pos_;
    while (pos_ < in_.size()) {
      char c = in_[pos_++];
      if (c == '"') return {Token::Type::string, value};
      if (c == '\\') {
        if (pos_ >= in_.size()) break;
        char e = in_[pos_++];
        if (e != '"' && e != '\\') break;
        value.push_back(e);
        continue;
      }
      value.push_back(c);
    }
    return {Token::Type::bad, {}};
  }

  std::string_view in_;
  std::size_t pos_ = 0;
};

bool isWord(const Token& t, std::string_view w) { return t.type == Token::Type::word && t.text == w; }

}  // namespace

std::string quoteRequirementString(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::optional<Requirement> Requirement::compile(std::string_view text) {
  Lexer lex(text);
  Requirement req;
  Token t = lex.next();
  for (;;) {
    if (isWord(t, "identifier")) {
      t = lex.next();
      // identifier "a" and identifier = "a" give the same clause.
      if (t.type == Token::Type::equals) t = lex.next();
      if (t.type != Token::Type::string) return std::nullopt;
      req.clauses_.push_back({Kind::identifier, t.text});
      t = lex.next();
    } else if (isWord(t, "anchor")) {
      if (!isWord(lex.next(), "apple")) return std::nullopt;
      t = lex.next();
      // Without generic, the token just read stays in t and is checked below as "and" or the end.
      if (isWord(t, "generic")) {
        req.clauses_.push_back({Kind::anchorGeneric, {}});
        t = lex.next();
      } else {
        req.clauses_.push_back({Kind::anchorPlatform, {}});
      }
    } else if (isWord(t, "certificate")) {
      if (!isWord(lex.next(), "leaf")) return std::nullopt;
      if (lex.next().type != Token::Type::open) return std::nullopt;
      if (!isWord(lex.next(), "subject.OU")) return std::nullopt;
      if (lex.next().type != Token::Type::close) return std::nullopt;
      if (lex.next().type != Token::Type::equals) return std::nullopt;
      t = lex.next();
      if (t.type != Token::Type::string) return std::nullopt;
      req.clauses_.push_back({Kind::leafOU, t.text});
      t = lex.next();
    } else {
      return std::nullopt;
    }
    // For example, "anchor apple and" fails: after "and" the loop sees the end token, which starts
    // no clause.
    if (t.type == Token::Type::end) return req;
    if (!isWord(t, "and")) return std::nullopt;
    t = lex.next();
  }
}

bool Requirement::isSatisfiedBy(const Signature& signature) const {
  for (const auto& clause : clauses_) {
    switch (clause.kind) {
      case Kind::identifier:
        if (signature.identifier != clause.value) return false;
        break;
      case Kind::anchorPlatform:
        if (signature.anchor != AnchorKind::platform) return false;
        break;
      case Kind::anchorGeneric:
        break;  // every verified signature chains to a configured anchor
      case Kind::leafOU:
        // An empty team never matches, not even an empty OU value.
        if (signature.team.empty() || signature.team != clause.value) return false;
        break;
    }
  }
  // An empty clause list, as in a default-constructed Requirement, satisfies nothing.
  return !clauses_.empty();
}

std::string Requirement::text() const {
  std::string out;
  for (const auto& clause : clauses_) {
    if (!out.empty()) out += " and ";
    switch (clause.kind) {
      case Kind::identifier: out += "identifier " + quoteRequirementString(clause.value); break;
      case Kind::anchorPlatform: out += "anchor apple"; break;
      case Kind::anchorGeneric: out += "anchor apple generic"; break;
      case Kind::leafOU: out += "certificate leaf[subject.OU] = " + quoteRequirementString(clause.value); break;
    }
  }
  return out;
}

}  // namespace kvr::platform::codesign
