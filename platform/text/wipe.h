// Overwriting secrets before their memory is given back.
#pragma once

#include <string.h>

#include <cstddef>
#include <memory>
#include <string>

namespace kvr {

// Overwrites the text's bytes with zeros; the length stays.
inline void wipe(std::string& text) {
  if (!text.empty()) explicit_bzero(text.data(), text.size());
}

// Overwrites the code points with zeros (a decoded copy of a secret).
inline void wipe(std::u32string& text) {
  if (!text.empty()) explicit_bzero(text.data(), text.size() * sizeof(char32_t));
}

// An allocator whose blocks are overwritten with zeros before they are given
// back: for containers that hold a secret and copy it as they grow.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    explicit_bzero(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// A text whose memory is overwritten whenever it is given back (a growing
// copy, the end of the text).
using WipedString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

namespace platform {

// Overwrites the text's bytes with zeros and empties it (a secret that is no
// longer needed).
inline void wipe(std::string& text) {
  kvr::wipe(text);
  text.clear();
}

}  // namespace platform

}  // namespace kvr
