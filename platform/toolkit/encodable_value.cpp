/*
 * Implements the channel value's out-of-line parts: the UTF-8 check on text, bitwise equality for
 * floating point, a readable printer, the map's linear key lookup over a flat key-value vector,
 * and zeroing of secrets. Every map operation goes through operator== on values, so a key matches
 * only a key of the same kind and bits; insert and the initializer list refuse repeats, while set
 * replaces in place.
 */
#include "platform/toolkit/encodable_value.h"

#include <string.h>

#include "platform/text/utf8.h"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <stdexcept>

namespace kvr::toolkit {

namespace {

// Compares floating-point lists by raw bytes, so NaN matches itself and 0.0 differs from -0.0; the
// empty check avoids memcmp on possibly null data.
template <class F>
bool sameBits(const std::vector<F>& a, const std::vector<F>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(F)) == 0);
}

}  // namespace

EncodableValue::EncodableValue(std::string value) {
  if (!isValidUtf8(value)) throw std::invalid_argument("text is not valid UTF-8");
  v_ = std::move(value);
}

void EncodableValue::throwOutOfRange() { throw std::out_of_range("integer does not fit into 64 bits"); }

bool operator==(const EncodableValue& a, const EncodableValue& b) {
  // type() is the variant index, so a differing index means a different kind.
  if (a.v_.index() != b.v_.index()) return false;
  switch (a.type()) {
    case ValueType::Double: {
      const double x = *a.ifDouble(), y = *b.ifDouble();
      // memcmp on the bits rather than ==, because NaN == NaN would be false and break map lookup.
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case ValueType::Float32List:
      return sameBits(*a.ifFloat32List(), *b.ifFloat32List());
    case ValueType::Float64List:
      return sameBits(*a.ifFloat64List(), *b.ifFloat64List());
    default:
      // Remaining kinds use the variant's own ==; nested lists and maps come back into this
      // operator for each element.
      return a.v_ == b.v_;
  }
}

namespace {

template <class T>
void writeItems(std::ostream& out, const std::vector<T>& items) {
  out << '[';
  // Unary plus promotes uint8_t bytes to int so they print as numbers, not characters.
  for (std::size_t i = 0; i < items.size(); ++i) out << (i ? ", " : "") << +items[i];
  out << ']';
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const EncodableValue& value) {
  switch (value.type()) {
    case ValueType::Null:
      return out << "null";
    case ValueType::Bool:
      return out << (*value.ifBool() ? "true" : "false");
    case ValueType::Int:
      return out << *value.ifInt();
    case ValueType::Double:
      // The d suffix tells a double from an integer of the same value, for example 1d against 1.
      return out << *value.ifDouble() << 'd';
    case ValueType::String:
      return out << '"' << *value.ifString() << '"';
    case ValueType::Bytes:
      out << "bytes";
      writeItems(out, *value.ifBytes());
      return out;
    case ValueType::Int32List:
      out << "int32";
      writeItems(out, *value.ifInt32List());
      return out;
    case ValueType::Int64List:
      out << "int64";
      writeItems(out, *value.ifInt64List());
      return out;
    case ValueType::Float32List:
      out << "float32";
      writeItems(out, *value.ifFloat32List());
      return out;
    case ValueType::Float64List:
      out << "float64";
      writeItems(out, *value.ifFloat64List());
      return out;
    case ValueType::List: {
      out << '[';
      const char* separator = "";
      for (const EncodableValue& item : *value.ifList()) {
        out << separator << item;
        separator = ", ";
      }
      return out << ']';
    }
    case ValueType::Map: {
      out << '{';
      const char* separator = "";
      for (const auto& entry : *value.ifMap()) {
        out << separator << entry.key << ": " << entry.value;
        separator = ", ";
      }
      return out << '}';
    }
  }
  return out;
}

bool EncodableValue::isValidUtf8(std::string_view text) { return text::isValidUTF8(text); }

EncodableMap::EncodableMap(std::initializer_list<std::pair<EncodableValue, EncodableValue>> entries) {
  flat_.reserve(entries.size() * 2);
  // insert drops a repeated key, so the first value wins: {a: 1, a: 2} keeps a: 1.
  for (const auto& [key, value] : entries) insert(key, value);
}

bool EncodableMap::insert(EncodableValue key, EncodableValue value) {
  if (find(key)) return false;
  flat_.push_back(std::move(key));
  flat_.push_back(std::move(value));
  return true;
}

void EncodableMap::set(EncodableValue key, EncodableValue value) {
  // Keys sit at even indices, each followed by its value.
  for (std::size_t i = 0; i < flat_.size(); i += 2) {
    if (flat_[i] == key) {
      flat_[i + 1] = std::move(value);
      return;
    }
  }
  flat_.push_back(std::move(key));
  flat_.push_back(std::move(value));
}

bool EncodableMap::erase(const EncodableValue& key) {
  for (std::size_t i = 0; i < flat_.size(); i += 2) {
    if (flat_[i] == key) {
      // Removing both slots keeps the key-value alternation and the order of the later entries.
      flat_.erase(flat_.begin() + static_cast<std::ptrdiff_t>(i), flat_.begin() + static_cast<std::ptrdiff_t>(i + 2));
      return true;
    }
  }
  return false;
}

const EncodableValue* EncodableMap::find(const EncodableValue& key) const {
  for (std::size_t i = 0; i < flat_.size(); i += 2) {
    if (flat_[i] == key) return &flat_[i + 1];
  }
  return nullptr;
}

const EncodableValue* EncodableMap::find(std::string_view key) const {
  for (std::size_t i = 0; i < flat_.size(); i += 2) {
    const std::string* text = flat_[i].ifString();
    // Only text keys can match; an integer key never equals its digits.
    if (text && *text == key) return &flat_[i + 1];
  }
  return nullptr;
}

void wipeTexts(EncodableValue& value) {
  // The accessors are const: value itself is not, so its parts may change.
  if (const std::string* text = value.ifString()) {
    auto& mutableText = const_cast<std::string&>(*text);
    // explicit_bzero keeps the write from being optimized away; only the current buffer is
    // cleared, and its length stays.
    if (!mutableText.empty()) explicit_bzero(mutableText.data(), mutableText.size());
  } else if (const Bytes* bytes = value.ifBytes()) {
    auto& mutableBytes = const_cast<Bytes&>(*bytes);
    if (!mutableBytes.empty()) explicit_bzero(mutableBytes.data(), mutableBytes.size());
  } else if (EncodableList* list = value.ifList()) {
    for (EncodableValue& element : *list) wipeTexts(element);
  } else if (EncodableMap* map = value.ifMap()) {
    for (std::size_t i = 0; i < map->size(); ++i) {
      // Keys are wiped too, through const_cast, since keyAt and valueAt give only const
      // references.
      wipeTexts(const_cast<EncodableValue&>(map->keyAt(i)));
      wipeTexts(const_cast<EncodableValue&>(map->valueAt(i)));
    }
  }
}

}  // namespace kvr::toolkit
