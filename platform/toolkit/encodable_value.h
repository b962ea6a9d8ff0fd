// The value that crosses a channel: null, boolean, integer, floating point,
// text, bytes, typed lists, list and map, nested freely.
//
// Accessors never coerce: a boolean is never read from a number, an integer
// never from a floating-point value. Maps keep their insertion order. Text is
// always valid UTF-8.
#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kvr::toolkit {

class EncodableValue;

using Bytes = std::vector<std::uint8_t>;
using EncodableList = std::vector<EncodableValue>;

// What an EncodableValue holds.
enum class ValueType {
  Null,
  Bool,
  Int,  // 64-bit; 32-bit integers read back as 64-bit
  Double,
  String,
  Bytes,
  Int32List,
  Int64List,
  Float32List,
  Float64List,
  List,
  Map,
};

// Key-value pairs in insertion order; a key appears at most once. Lookup is
// linear: the maps that cross a channel are small.
class EncodableMap {
 public:
  // One entry, as seen while iterating.
  struct Entry {
    const EncodableValue& key;
    const EncodableValue& value;
  };
  class const_iterator;

  EncodableMap() = default;
  // Builds a map from pairs in order; a repeated key keeps its first value.
  EncodableMap(std::initializer_list<std::pair<EncodableValue, EncodableValue>> entries);

  // Number of entries.
  std::size_t size() const;
  // True when the map has no entry.
  bool empty() const;
  // Appends key -> value; false (and no change) when the key is present.
  bool insert(EncodableValue key, EncodableValue value);
  // Replaces the value of key in place, or appends key -> value.
  void set(EncodableValue key, EncodableValue value);
  // Removes key; false when it was absent.
  bool erase(const EncodableValue& key);
  // The value under key, or nullptr.
  const EncodableValue* find(const EncodableValue& key) const;
  // The value under the text key, or nullptr.
  const EncodableValue* find(std::string_view key) const;
  const EncodableValue* find(const char* key) const { return find(std::string_view(key)); }
  // True when key is present.
  bool contains(const EncodableValue& key) const { return find(key) != nullptr; }
  // The key of the i-th entry (insertion order).
  const EncodableValue& keyAt(std::size_t i) const;
  // The value of the i-th entry (insertion order).
  const EncodableValue& valueAt(std::size_t i) const;
  // Iteration over entries in insertion order.
  const_iterator begin() const;
  const_iterator end() const;

  // Same entries in the same order.
  friend bool operator==(const EncodableMap& a, const EncodableMap& b);

 private:
  friend class StandardMessageReader;
  std::vector<EncodableValue> flat_;  // key, value, key, value, ...
};

class EncodableValue {
 public:
  // Null.
  EncodableValue() = default;
  EncodableValue(std::nullptr_t) {}
  EncodableValue(bool value) : v_(value) {}
  // Any integer type; throws std::out_of_range for unsigned values above INT64_MAX.
  template <std::integral T>
    requires(!std::same_as<std::remove_cv_t<T>, bool>)
  EncodableValue(T value) : v_(checkedInt(value)) {}
  EncodableValue(double value) : v_(value) {}
  // Text; throws std::invalid_argument unless it is valid UTF-8.
  EncodableValue(std::string value);
  EncodableValue(std::string_view value) : EncodableValue(std::string(value)) {}
  EncodableValue(const char* value) : EncodableValue(std::string(value)) {}
  EncodableValue(Bytes value) : v_(std::move(value)) {}
  EncodableValue(std::vector<std::int32_t> value) : v_(std::move(value)) {}
  EncodableValue(std::vector<std::int64_t> value) : v_(std::move(value)) {}
  EncodableValue(std::vector<float> value) : v_(std::move(value)) {}
  EncodableValue(std::vector<double> value) : v_(std::move(value)) {}
  EncodableValue(EncodableList value) : v_(std::move(value)) {}
  EncodableValue(EncodableMap value) : v_(std::move(value)) {}
  // No pointer but const char* becomes a value (it would turn into a boolean).
  template <class T>
  EncodableValue(T*) = delete;

  // The kind of value held.
  ValueType type() const { return static_cast<ValueType>(v_.index()); }
  // True for null.
  bool isNull() const { return type() == ValueType::Null; }

  // Each accessor returns nullptr unless the value is of exactly that kind.
  const bool* ifBool() const { return std::get_if<bool>(&v_); }
  const std::int64_t* ifInt() const { return std::get_if<std::int64_t>(&v_); }
  const double* ifDouble() const { return std::get_if<double>(&v_); }
  const std::string* ifString() const { return std::get_if<std::string>(&v_); }
  const Bytes* ifBytes() const { return std::get_if<Bytes>(&v_); }
  const std::vector<std::int32_t>* ifInt32List() const { return std::get_if<std::vector<std::int32_t>>(&v_); }
  const std::vector<std::int64_t>* ifInt64List() const { return std::get_if<std::vector<std::int64_t>>(&v_); }
  const std::vector<float>* ifFloat32List() const { return std::get_if<std::vector<float>>(&v_); }
  const std::vector<double>* ifFloat64List() const { return std::get_if<std::vector<double>>(&v_); }
  const EncodableList* ifList() const { return std::get_if<EncodableList>(&v_); }
  EncodableList* ifList() { return std::get_if<EncodableList>(&v_); }
  const EncodableMap* ifMap() const { return std::get_if<EncodableMap>(&v_); }
  EncodableMap* ifMap() { return std::get_if<EncodableMap>(&v_); }

  // Same kind and same content; floating point compares bit patterns, so
  // NaN equals itself and 0.0 differs from -0.0 (an equivalence for map keys).
  friend bool operator==(const EncodableValue& a, const EncodableValue& b);

  // True when text is valid UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
  static bool isValidUtf8(std::string_view text);

 private:
  friend class StandardMessageReader;
  struct TrustedText {};
  // Text already checked by the caller.
  EncodableValue(TrustedText, std::string value) : v_(std::move(value)) {}

  template <std::integral T>
  static std::int64_t checkedInt(T value) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (value > static_cast<T>(INT64_MAX)) throwOutOfRange();
    }
    return static_cast<std::int64_t>(value);
  }
  [[noreturn]] static void throwOutOfRange();

  std::variant<std::monostate, bool, std::int64_t, double, std::string, Bytes, std::vector<std::int32_t>,
               std::vector<std::int64_t>, std::vector<float>, std::vector<double>, EncodableList, EncodableMap>
      v_;
};

class EncodableMap::const_iterator {
 public:
  using difference_type = std::ptrdiff_t;
  using value_type = Entry;

  const_iterator() = default;
  Entry operator*() const { return Entry{p_[0], p_[1]}; }
  const_iterator& operator++() {
    p_ += 2;
    return *this;
  }
  const_iterator operator++(int) {
    const_iterator old = *this;
    p_ += 2;
    return old;
  }
  friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.p_ == b.p_; }

 private:
  friend class EncodableMap;
  explicit const_iterator(const EncodableValue* p) : p_(p) {}
  const EncodableValue* p_ = nullptr;
};

// Writes a readable form of value, such as {"state": "connected", "n": 1} (for test output).
std::ostream& operator<<(std::ostream& out, const EncodableValue& value);

inline std::size_t EncodableMap::size() const { return flat_.size() / 2; }
inline bool EncodableMap::empty() const { return flat_.empty(); }
inline const EncodableValue& EncodableMap::keyAt(std::size_t i) const { return flat_[2 * i]; }
inline const EncodableValue& EncodableMap::valueAt(std::size_t i) const { return flat_[2 * i + 1]; }
inline bool operator==(const EncodableMap& a, const EncodableMap& b) { return a.flat_ == b.flat_; }
inline EncodableMap::const_iterator EncodableMap::begin() const { return const_iterator(flat_.data()); }
inline EncodableMap::const_iterator EncodableMap::end() const { return const_iterator(flat_.data() + flat_.size()); }

// Overwrites with zeros every text and byte list inside value (through maps
// and lists; keys too), keeping their lengths: for values that carried a secret.
void wipeTexts(EncodableValue& value);

}  // namespace kvr::toolkit
