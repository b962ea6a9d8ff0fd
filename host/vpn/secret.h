// Passwords held by the host only until they are handed on.
#pragma once

#include <string>

#include "platform/text/wipe.h"

namespace kvr::host {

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
