/*
 * Turns EncodableValues into the standard message format and back: a tag byte per value, compact
 * sizes, typed arrays padded to their element size, all little-endian. Encoding goes through
 * Writer twice, once to count the bytes and once to write them into one allocation. Decoding goes
 * through StandardMessageReader, which checks every size against the remaining input, limits
 * nesting, validates UTF-8 and rejects duplicate map keys, stopping at the first failure. The
 * method codec reuses both: a call is a name string followed by one argument value, and a reply
 * envelope is a kind byte followed by a result or by code, message and details. Each noexcept
 * decode wraps an OrThrow variant and reports allocation failure as OutOfMemory.
 */
#include "platform/toolkit/standard_codec.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <ostream>
#include <stdexcept>

namespace kvr::toolkit {

// Writer::raw and the reader's fixed() copy values in native byte order, so this assertion is what
// keeps the output in the wire's byte order.
static_assert(std::endian::native == std::endian::little, "the wire format is little-endian; add byte swaps");

namespace {

// Each encoded value starts with one of these bytes, and the numbers are the wire format, so none
// may be renumbered.
enum Tag : std::uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  // 5 was a big integer written as hex text; nothing here writes or reads it.
  kFloat64 = 6,
  kString = 7,
  kUint8List = 8,
  kInt32List = 9,
  kInt64List = 10,
  kFloat64List = 11,
  kList = 12,
  kMap = 13,
  kFloat32List = 14,
};

// First byte of a reply envelope. decodeEnvelopeOrThrow treats an empty reply separately, as not
// implemented.
constexpr std::uint8_t kEnvelopeSuccess = 0;
constexpr std::uint8_t kEnvelopeError = 1;

// Writes values, or only counts their bytes when it has no output: encoding
// counts first and then writes into one allocation of the exact size.
class Writer {
 public:
  explicit Writer(Bytes* out) : out_(out) {}

  std::size_t position() const { return pos_; }

  // The position advances even while only counting, so the counting pass and the writing pass
  // agree on every offset and on the final size.
  void byte(std::uint8_t b) {
    if (out_) out_->push_back(b);
    ++pos_;
  }

  template <class T>
  void raw(const T* data, std::size_t count) {
    if (count == 0) return;
    const std::size_t n = count * sizeof(T);
    if (out_) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(data);
      out_->insert(out_->end(), p, p + n);
    }
    pos_ += n;
  }

  // Below 254 the size is its own byte; 254 and 255 mark a following 16- or 32-bit size. For
  // example, 300 becomes 254, 0x2C, 0x01. A larger size throws std::length_error, which leaves the
  // encode functions.
  void size(std::size_t n) {
    if (n < 254) {
      byte(static_cast<std::uint8_t>(n));
    } else if (n <= 0xFFFF) {
      byte(254);
      const auto v = static_cast<std::uint16_t>(n);
      raw(&v, 1);
    } else if (n <= 0xFFFFFFFFu) {
      byte(255);
      const auto v = static_cast<std::uint32_t>(n);
      raw(&v, 1);
    } else {
      throw std::length_error("value too large for the standard codec");
    }
  }

  // Padding is measured from the start of this encoding, not from a memory address, and the reader
  // measures it from the start of its input. For example, at position 5 an 8-byte alignment writes
  // 3 zero bytes.
  void align(std::size_t alignment) {
    const std::size_t mod = pos_ % alignment;
    if (mod == 0) return;
    if (out_) out_->insert(out_->end(), alignment - mod, 0);
    pos_ += alignment - mod;
  }

  template <class T>
  void typedList(std::uint8_t tag, const std::vector<T>& list) {
    byte(tag);
    size(list.size());
    align(sizeof(T));
    raw(list.data(), list.size());
  }

  void text(const std::string& s) {
    byte(kString);
    size(s.size());
    raw(s.data(), s.size());
  }

  void value(const EncodableValue& v) {
    switch (v.type()) {
      case ValueType::Null:
        byte(kNull);
        break;
      case ValueType::Bool:
        byte(*v.ifBool() ? kTrue : kFalse);
        break;
      case ValueType::Int: {
        // An integer that fits 32 bits takes 4 bytes after its tag, and any other takes 8. For
        // example, 5 is written as tag 3 plus 4 bytes, and 3000000000 as tag 4 plus 8 bytes.
        const std::int64_t i = *v.ifInt();
        if (i >= INT32_MIN && i <= INT32_MAX) {
          byte(kInt32);
          const auto small = static_cast<std::int32_t>(i);
          raw(&small, 1);
        } else {
          byte(kInt64);
          raw(&i, 1);
        }
        break;
      }
      case ValueType::Double:
        byte(kFloat64);
        align(8);
        raw(v.ifDouble(), 1);
        break;
      case ValueType::String:
        text(*v.ifString());
        break;
      // Byte lists get no padding, unlike the other typed lists.
      case ValueType::Bytes:
        byte(kUint8List);
        size(v.ifBytes()->size());
        raw(v.ifBytes()->data(), v.ifBytes()->size());
        break;
      case ValueType::Int32List:
        typedList(kInt32List, *v.ifInt32List());
        break;
      case ValueType::Int64List:
        typedList(kInt64List, *v.ifInt64List());
        break;
      case ValueType::Float32List:
        typedList(kFloat32List, *v.ifFloat32List());
        break;
      case ValueType::Float64List:
        typedList(kFloat64List, *v.ifFloat64List());
        break;
      case ValueType::List:
        byte(kList);
        size(v.ifList()->size());
        for (const EncodableValue& item : *v.ifList()) value(item);
        break;
      case ValueType::Map:
        // The size counts entries. Keys and values are then written alternately, in the map's own
        // order.
        byte(kMap);
        size(v.ifMap()->size());
        for (const auto& entry : *v.ifMap()) {
          value(entry.key);
          value(entry.value);
        }
        break;
    }
  }

 private:
  Bytes* out_;
  std::size_t pos_ = 0;
};

// Runs write once to count the bytes and once to write them.
template <class Write>
Bytes encodeWith(const Write& write) {
  Writer counter(nullptr);
  write(counter);
  Bytes out;
  out.reserve(counter.position());
  Writer writer(&out);
  write(writer);
  return out;
}

// Hash consistent with EncodableValue's equality (bit patterns for floating point).
std::size_t hashOf(const EncodableValue& v) {
  auto mix = [](std::size_t seed, std::size_t h) { return seed ^ (h + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2)); };
  auto bytes = [](const void* p, std::size_t n) {
    return std::hash<std::string_view>{}(std::string_view(static_cast<const char*>(p), n));
  };
  std::size_t h = static_cast<std::size_t>(v.type());
  switch (v.type()) {
    case ValueType::Null:
      return h;
    case ValueType::Bool:
      return mix(h, *v.ifBool());
    case ValueType::Int:
      return mix(h, std::hash<std::int64_t>{}(*v.ifInt()));
    case ValueType::Double:
      return mix(h, bytes(v.ifDouble(), sizeof(double)));
    case ValueType::String:
      return mix(h, std::hash<std::string>{}(*v.ifString()));
    case ValueType::Bytes:
      return mix(h, bytes(v.ifBytes()->data(), v.ifBytes()->size()));
    case ValueType::Int32List:
      return mix(h, bytes(v.ifInt32List()->data(), v.ifInt32List()->size() * 4));
    case ValueType::Int64List:
      return mix(h, bytes(v.ifInt64List()->data(), v.ifInt64List()->size() * 8));
    case ValueType::Float32List:
      return mix(h, bytes(v.ifFloat32List()->data(), v.ifFloat32List()->size() * 4));
    case ValueType::Float64List:
      return mix(h, bytes(v.ifFloat64List()->data(), v.ifFloat64List()->size() * 8));
    case ValueType::List:
      for (const EncodableValue& item : *v.ifList()) h = mix(h, hashOf(item));
      return h;
    case ValueType::Map:
      for (const auto& entry : *v.ifMap()) h = mix(mix(h, hashOf(entry.key)), hashOf(entry.value));
      return h;
  }
  return h;
}

}  // namespace

// Reads values from one message; friend of the value types so that it can
// build them without checking twice.
class StandardMessageReader {
 public:
  explicit StandardMessageReader(std::span<const std::uint8_t> in) : in_(in) {}

  // The decode entry points use this to reject bytes left after the expected values.
  bool atEnd() const { return pos_ == in_.size(); }
  std::size_t position() const { return pos_; }
  DecodeError error() const { return error_; }

  bool fail(DecodeError e) {
    error_ = e;
    return false;
  }

  bool byte(std::uint8_t& b) {
    if (pos_ >= in_.size()) return fail(DecodeError::Truncated);
    b = in_[pos_++];
    return true;
  }

  template <class T>
  bool fixed(T& out) {
    // Comparing against the remaining count cannot overflow, because pos_ never passes in_.size().
    // memcpy also handles input that is not aligned for T.
    if (in_.size() - pos_ < sizeof(T)) return fail(DecodeError::Truncated);
    std::memcpy(&out, in_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return true;
  }

  // Mirrors Writer::size: a marker byte of 254 or 255 is followed by a 16- or 32-bit size.
  bool size(std::size_t& n) {
    std::uint8_t b;
    if (!byte(b)) return false;
    if (b < 254) {
      n = b;
    } else if (b == 254) {
      std::uint16_t v;
      if (!fixed(v)) return false;
      n = v;
    } else {
      std::uint32_t v;
      if (!fixed(v)) return false;
      n = v;
    }
    return true;
  }

  // Skips padding up to the alignment, counted from the start of the input, without reading the
  // skipped bytes.
  bool align(std::size_t alignment) {
    const std::size_t mod = pos_ % alignment;
    if (mod == 0) return true;
    if (in_.size() - pos_ < alignment - mod) return fail(DecodeError::Truncated);
    pos_ += alignment - mod;
    return true;
  }

  // n elements of `unit` bytes each must still fit into the input, beside
  // the byte that each element still owed to an enclosing list or map needs
  // at least. Reservations then add up to no more than the input's size.
  bool fits(std::size_t n, std::size_t unit) {
    // For example, with 10 bytes of input, pos_ 4 and owed_ 3, free is 3: a list of 4 elements
    // fails, while one of 3 fits.
    const std::size_t left = in_.size() - pos_;
    const std::size_t free = left > owed_ ? left - owed_ : 0;
    // Dividing instead of multiplying keeps n * unit from overflowing.
    if (n > free / unit) return fail(DecodeError::SizeBeyondInput);
    return true;
  }

  template <class T>
  bool typedList(EncodableValue& out) {
    std::size_t n;
    // Padding is consumed before the elements are checked against what is left, so the memcpy
    // below stays inside the input.
    if (!size(n) || !align(sizeof(T)) || !fits(n, sizeof(T))) return false;
    std::vector<T> list(n);
    if (n > 0) std::memcpy(list.data(), in_.data() + pos_, n * sizeof(T));
    pos_ += n * sizeof(T);
    out = EncodableValue(std::move(list));
    return true;
  }

  bool text(std::string& out) {
    std::size_t n;
    if (!size(n) || !fits(n, 1)) return false;
    std::string_view view(reinterpret_cast<const char*>(in_.data() + pos_), n);
    // The text is validated before it is copied, which lets the kString case build it as
    // TrustedText without a second check.
    if (!EncodableValue::isValidUtf8(view)) return fail(DecodeError::InvalidUtf8);
    out.assign(view);
    pos_ += n;
    return true;
  }

  // depth counts enclosing lists and maps; only those two cases check it against kMaxDepth.
  bool value(EncodableValue& out, int depth) {
    std::uint8_t tag;
    if (!byte(tag)) return false;
    switch (tag) {
      case kNull:
        out = EncodableValue();
        return true;
      case kTrue:
        out = EncodableValue(true);
        return true;
      case kFalse:
        out = EncodableValue(false);
        return true;
      case kInt32: {
        std::int32_t i;
        if (!fixed(i)) return false;
        out = EncodableValue(i);
        return true;
      }
      case kInt64: {
        std::int64_t i;
        if (!fixed(i)) return false;
        out = EncodableValue(i);
        return true;
      }
      case kFloat64: {
        double d;
        if (!align(8) || !fixed(d)) return false;
        out = EncodableValue(d);
        return true;
      }
      case kString: {
        std::string s;
        if (!text(s)) return false;
        out = EncodableValue(EncodableValue::TrustedText{}, std::move(s));
        return true;
      }
      case kUint8List: {
        std::size_t n;
        if (!size(n) || !fits(n, 1)) return false;
        out = EncodableValue(Bytes(in_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                   in_.begin() + static_cast<std::ptrdiff_t>(pos_ + n)));
        pos_ += n;
        return true;
      }
      case kInt32List:
        return typedList<std::int32_t>(out);
      case kInt64List:
        return typedList<std::int64_t>(out);
      case kFloat32List:
        return typedList<float>(out);
      case kFloat64List:
        return typedList<double>(out);
      case kList: {
        std::size_t n;
        if (!size(n)) return false;
        if (depth + 1 > kMaxDepth) return fail(DecodeError::TooDeep);
        // Every element needs at least its tag byte, so this check also bounds the reserve below
        // by the input's size.
        if (!fits(n, 1)) return false;
        EncodableList list;
        list.reserve(n);
        const std::size_t owed = owed_;
        for (std::size_t i = 0; i < n; ++i) {
          // While item i is read, the items after it are owed one byte each. For example, in a
          // list of 3 inside nothing, items 0, 1 and 2 see owed_ 2, 1 and 0.
          owed_ = owed + (n - 1 - i);
          if (!value(list.emplace_back(), depth + 1)) return false;
        }
        // Restored only on success; after a failure decoding is abandoned anyway.
        owed_ = owed;
        out = EncodableValue(std::move(list));
        return true;
      }
      case kMap: {
        std::size_t n;
        if (!size(n)) return false;
        if (depth + 1 > kMaxDepth) return fail(DecodeError::TooDeep);
        // Each entry needs at least a key tag and a value tag, hence 2 bytes.
        if (!fits(n, 2)) return false;
        EncodableMap map;
        // Keys and values are stored flat and alternating, and each is read like a list item that
        // owes bytes to those after it.
        map.flat_.reserve(2 * n);
        const std::size_t owed = owed_;
        for (std::size_t i = 0; i < 2 * n; ++i) {
          owed_ = owed + (2 * n - 1 - i);
          if (!value(map.flat_.emplace_back(), depth + 1)) return false;
        }
        owed_ = owed;
        if (hasDuplicateKey(map)) return fail(DecodeError::DuplicateKey);
        out = EncodableValue(std::move(map));
        return true;
      }
      default:
        return fail(DecodeError::UnknownType);
    }
  }

 private:
  // Up to 16 keys are compared pairwise, at most 120 comparisons. Beyond that, (hash, index) pairs
  // are sorted, and only keys in a run of equal hashes are compared with ==, since distinct keys
  // may share a hash.
  static bool hasDuplicateKey(const EncodableMap& map) {
    const std::size_t n = map.size();
    if (n <= 16) {
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
          if (map.keyAt(i) == map.keyAt(j)) return true;
        }
      }
      return false;
    }
    std::vector<std::pair<std::size_t, std::size_t>> hashes;  // hash, index
    hashes.reserve(n);
    for (std::size_t i = 0; i < n; ++i) hashes.emplace_back(hashOf(map.keyAt(i)), i);
    std::sort(hashes.begin(), hashes.end());
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n && hashes[j].first == hashes[i].first; ++j) {
        if (map.keyAt(hashes[i].second) == map.keyAt(hashes[j].second)) return true;
      }
    }
    return false;
  }

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  std::size_t owed_ = 0;  // bytes that elements of enclosing lists and maps still need
  DecodeError error_ = DecodeError::Truncated;
};

namespace {

template <class T>
std::optional<T> refuse(DecodeError* error, DecodeError why) {
  if (error) *error = why;
  return std::nullopt;
}

}  // namespace

const char* toString(DecodeError error) {
  switch (error) {
    case DecodeError::Truncated:
      return "truncated";
    case DecodeError::TrailingBytes:
      return "trailing bytes";
    case DecodeError::UnknownType:
      return "unknown type";
    case DecodeError::InvalidUtf8:
      return "invalid UTF-8";
    case DecodeError::SizeBeyondInput:
      return "size beyond input";
    case DecodeError::TooDeep:
      return "nesting too deep";
    case DecodeError::DuplicateKey:
      return "duplicate map key";
    case DecodeError::InvalidEnvelope:
      return "invalid envelope";
    case DecodeError::OutOfMemory:
      return "out of memory";
  }
  // Reached only by a value outside the listed enumerators.
  return "unknown";
}

std::ostream& operator<<(std::ostream& out, const MethodCall& call) {
  return out << call.method << '(' << call.arguments << ')';
}

std::ostream& operator<<(std::ostream& out, const MethodResponse& response) {
  switch (response.kind()) {
    case MethodResponse::Kind::Success:
      return out << "success " << response.value();
    case MethodResponse::Kind::Error:
      out << "error " << response.error().code;
      if (response.error().message) out << " \"" << *response.error().message << '"';
      return out << ' ' << response.error().details;
    case MethodResponse::Kind::NotImplemented:
      return out << "not implemented";
    case MethodResponse::Kind::Invalid:
      // An invalid reply prints why its decoding failed.
      return out << "invalid reply (" << toString(response.decodeError()) << ')';
  }
  return out;
}

Bytes StandardMessageCodec::encodeMessage(const EncodableValue& value) {
  return encodeWith([&](Writer& w) { w.value(value); });
}

std::optional<EncodableValue> StandardMessageCodec::decodeMessage(std::span<const std::uint8_t> message,
                                                                  DecodeError* error) noexcept {
  try {
    // Callers that would rather see std::bad_alloc call decodeMessageOrThrow directly.
    return decodeMessageOrThrow(message, error);
  } catch (...) {  // std::bad_alloc: the only thing a decode can throw
    return refuse<EncodableValue>(error, DecodeError::OutOfMemory);
  }
}

std::optional<EncodableValue> StandardMessageCodec::decodeMessageOrThrow(std::span<const std::uint8_t> message,
                                                                         DecodeError* error) {
  StandardMessageReader reader(message);
  EncodableValue value;
  if (!reader.value(value, 0)) return refuse<EncodableValue>(error, reader.error());
  // A message must be exactly one value. Bytes after it fail even when that value decoded well.
  if (!reader.atEnd()) return refuse<EncodableValue>(error, DecodeError::TrailingBytes);
  return value;
}

MethodResponse MethodResponse::success(EncodableValue value) {
  MethodResponse r;
  r.kind_ = Kind::Success;
  r.value_ = std::move(value);
  return r;
}

MethodResponse MethodResponse::failure(MethodError error) {
  MethodResponse r;
  r.kind_ = Kind::Error;
  r.error_ = std::move(error);
  return r;
}

// Here a default-constructed response stands for not implemented.
MethodResponse MethodResponse::notImplemented() { return MethodResponse(); }

MethodResponse MethodResponse::invalid(DecodeError why) {
  MethodResponse r;
  r.kind_ = Kind::Invalid;
  r.decodeError_ = why;
  return r;
}

Bytes StandardMethodCodec::encodeMethodCall(const MethodCall& call) {
  return encodeMethodCall(call.method, call.arguments);
}

Bytes StandardMethodCodec::encodeMethodCall(const std::string& method, const EncodableValue& arguments) {
  // The method name is made a string value so that Writer encodes it with its kString tag. Both
  // passes capture it by reference.
  const EncodableValue name(method);
  return encodeWith([&](Writer& w) {
    w.value(name);
    w.value(arguments);
  });
}

std::optional<MethodCall> StandardMethodCodec::decodeMethodCall(std::span<const std::uint8_t> message,
                                                                DecodeError* error) noexcept {
  try {
    return decodeMethodCallOrThrow(message, error);
  } catch (...) {  // std::bad_alloc
    return refuse<MethodCall>(error, DecodeError::OutOfMemory);
  }
}

std::optional<MethodCall> StandardMethodCodec::decodeMethodCallOrThrow(std::span<const std::uint8_t> message,
                                                                       DecodeError* error) {
  StandardMessageReader reader(message);
  EncodableValue name;
  MethodCall call;
  if (!reader.value(name, 0)) return refuse<MethodCall>(error, reader.error());
  // A well-formed first value that is not a string still makes the call invalid.
  if (!name.ifString()) return refuse<MethodCall>(error, DecodeError::InvalidEnvelope);
  if (!reader.value(call.arguments, 0)) return refuse<MethodCall>(error, reader.error());
  if (!reader.atEnd()) return refuse<MethodCall>(error, DecodeError::TrailingBytes);
  call.method = *name.ifString();
  return call;
}

// The envelope byte counts toward later alignment. For example, a success holding a double is byte
// 0, tag 6 at position 1, 6 padding bytes, then the double at 8: 16 bytes in all.
Bytes StandardMethodCodec::encodeSuccessEnvelope(const EncodableValue& result) {
  return encodeWith([&](Writer& w) {
    w.byte(kEnvelopeSuccess);
    w.value(result);
  });
}

Bytes StandardMethodCodec::encodeErrorEnvelope(const MethodError& error) {
  const EncodableValue code(error.code);
  // A missing message is written as null, which decodeEnvelopeOrThrow accepts beside a string.
  const EncodableValue message = error.message ? EncodableValue(*error.message) : EncodableValue();
  return encodeWith([&](Writer& w) {
    w.byte(kEnvelopeError);
    w.value(code);
    w.value(message);
    w.value(error.details);
  });
}

MethodResponse StandardMethodCodec::decodeEnvelope(std::span<const std::uint8_t> reply) noexcept {
  try {
    return decodeEnvelopeOrThrow(reply);
  } catch (...) {  // std::bad_alloc
    return MethodResponse::invalid(DecodeError::OutOfMemory);
  }
}

MethodResponse StandardMethodCodec::decodeEnvelopeOrThrow(std::span<const std::uint8_t> reply) {
  // An empty reply means nobody answered, and is not an error of the format.
  if (reply.empty()) return MethodResponse::notImplemented();
  StandardMessageReader reader(reply);
  std::uint8_t kind = 0;
  reader.byte(kind);  // cannot fail: the reply is not empty
  if (kind == kEnvelopeSuccess) {
    EncodableValue result;
    if (!reader.value(result, 0)) return MethodResponse::invalid(reader.error());
    if (!reader.atEnd()) return MethodResponse::invalid(DecodeError::TrailingBytes);
    return MethodResponse::success(std::move(result));
  }
  // Any kind byte other than success or error makes the reply invalid.
  if (kind != kEnvelopeError) return MethodResponse::invalid(DecodeError::InvalidEnvelope);
  EncodableValue code, message, details;
  if (!reader.value(code, 0) || !reader.value(message, 0) || !reader.value(details, 0)) {
    return MethodResponse::invalid(reader.error());
  }
  // Trailing bytes are checked before the field types, so a reply with both faults reports
  // TrailingBytes.
  if (!reader.atEnd()) return MethodResponse::invalid(DecodeError::TrailingBytes);
  if (!code.ifString() || !(message.isNull() || message.ifString())) {
    return MethodResponse::invalid(DecodeError::InvalidEnvelope);
  }
  MethodError error;
  error.code = *code.ifString();
  if (const std::string* text = message.ifString()) error.message = *text;
  error.details = std::move(details);
  return MethodResponse::failure(std::move(error));
}

}  // namespace kvr::toolkit
