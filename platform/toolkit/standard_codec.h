// The standard message and method codecs: the byte format of every message
// and reply on a channel.
//
// A value is one type byte followed by its payload, little-endian. Sizes
// (lengths and counts) take one byte below 254, else 254 and a 16-bit size,
// else 255 and a 32-bit size. Floating point and typed lists are aligned to
// their element size, counted from the start of the message. A method call is
// the method name (text) followed by its argument; a reply is 0 and the result,
// or 1 and the error's code, message and details; an empty reply means the
// other side does not implement the method.
//
// The decoders accept nothing else: truncated input, trailing bytes, unknown
// type bytes, invalid UTF-8, sizes beyond the input, nesting deeper than
// kMaxDepth and repeated map keys are refused. A decoder never throws: when
// memory runs out it refuses the input too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "platform/toolkit/encodable_value.h"

namespace kvr::toolkit {

// Lists and maps may nest this deep (a list inside the top-level list is depth 2).
inline constexpr int kMaxDepth = 64;

// Why a decoder refused its input.
enum class DecodeError {
  Truncated,         // the input ends inside a value
  TrailingBytes,     // bytes follow the last expected value
  UnknownType,       // a type byte this format does not define
  InvalidUtf8,       // a text is not valid UTF-8
  SizeBeyondInput,   // a length or count promises more than the input holds
  TooDeep,           // lists and maps nest deeper than kMaxDepth
  DuplicateKey,      // a map repeats a key
  InvalidEnvelope,   // a method call or reply does not have its fields' types
  OutOfMemory,       // the decoded value could not be allocated
};

// Short English name of a decode error, for test output.
const char* toString(DecodeError error);

// One value per message.
class StandardMessageCodec {
 public:
  // The bytes of value; throws std::length_error for a size above 2^32 - 1.
  static Bytes encodeMessage(const EncodableValue& value);
  // The one value in message, or nullopt (and *error) when it is refused.
  static std::optional<EncodableValue> decodeMessage(std::span<const std::uint8_t> message,
                                                     DecodeError* error = nullptr) noexcept;

 private:
  static std::optional<EncodableValue> decodeMessageOrThrow(std::span<const std::uint8_t> message, DecodeError* error);
};

// A call of a method by name, with one argument (null when there is none).
struct MethodCall {
  std::string method;
  EncodableValue arguments;
  friend bool operator==(const MethodCall&, const MethodCall&) = default;
};

// A coded error answered to a method call.
struct MethodError {
  std::string code;
  std::optional<std::string> message;
  EncodableValue details;
  friend bool operator==(const MethodError&, const MethodError&) = default;
};

// The answer to a method call as the caller sees it.
class MethodResponse {
 public:
  enum class Kind {
    Success,         // value() holds the result
    Error,           // error() holds the coded error
    NotImplemented,  // the other side has no handler or does not know the method
    Invalid,         // the reply could not be decoded
  };

  // A successful result.
  static MethodResponse success(EncodableValue value);
  // A coded error.
  static MethodResponse failure(MethodError error);
  // The not-implemented answer.
  static MethodResponse notImplemented();
  // A reply that could not be decoded, and why.
  static MethodResponse invalid(DecodeError why);

  // Which of the four answers this is.
  Kind kind() const { return kind_; }
  // True for Kind::Success.
  bool isSuccess() const { return kind_ == Kind::Success; }
  // True for Kind::Error.
  bool isError() const { return kind_ == Kind::Error; }
  // True for Kind::NotImplemented.
  bool isNotImplemented() const { return kind_ == Kind::NotImplemented; }
  // True for Kind::Invalid.
  bool isInvalid() const { return kind_ == Kind::Invalid; }
  // The result of a success; null for the other kinds.
  const EncodableValue& value() const { return value_; }
  // The coded error; empty code for the other kinds.
  const MethodError& error() const { return error_; }
  // Why an invalid reply was refused (meaningful for Kind::Invalid only).
  DecodeError decodeError() const { return decodeError_; }

  friend bool operator==(const MethodResponse&, const MethodResponse&) = default;

 private:
  Kind kind_ = Kind::NotImplemented;
  EncodableValue value_;
  MethodError error_;
  DecodeError decodeError_ = DecodeError::Truncated;
};

// Readable forms (for test output).
std::ostream& operator<<(std::ostream& out, const MethodCall& call);
std::ostream& operator<<(std::ostream& out, const MethodResponse& response);

// Method calls and their replies ("envelopes").
class StandardMethodCodec {
 public:
  // The bytes of a call: the method name, then the argument.
  static Bytes encodeMethodCall(const MethodCall& call);
  // The same for a call of method with arguments, without copying them.
  static Bytes encodeMethodCall(const std::string& method, const EncodableValue& arguments);
  // The call in message, or nullopt (and *error) when it is refused.
  static std::optional<MethodCall> decodeMethodCall(std::span<const std::uint8_t> message,
                                                    DecodeError* error = nullptr) noexcept;
  // The bytes of a successful reply.
  static Bytes encodeSuccessEnvelope(const EncodableValue& result);
  // The bytes of a coded-error reply.
  static Bytes encodeErrorEnvelope(const MethodError& error);
  // The bytes of the not-implemented reply (empty).
  static Bytes encodeNotImplemented() { return {}; }
  // The answer carried by reply; an empty reply is NotImplemented, a refused one Invalid.
  static MethodResponse decodeEnvelope(std::span<const std::uint8_t> reply) noexcept;

 private:
  static std::optional<MethodCall> decodeMethodCallOrThrow(std::span<const std::uint8_t> message, DecodeError* error);
  static MethodResponse decodeEnvelopeOrThrow(std::span<const std::uint8_t> reply);
};

}  // namespace kvr::toolkit
