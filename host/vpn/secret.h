// Passwords held by the host only until they are handed on.
#pragma once

#include <string.h>

#include <string>

namespace kvr::host {

// Overwrites the text's bytes (keeps its length).
inline void wipe(std::string& text) {
  if (!text.empty()) explicit_bzero(text.data(), text.size());
}

// Wipes a text when the scope ends, whatever way it ends.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& text) : text_(text) {}
  ~WipeOnExit() { wipe(text_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& text_;
};

}  // namespace kvr::host
