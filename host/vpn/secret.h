// Passwords held by the host only until they are handed on.
#pragma once

#include <string>

#include "platform/text/wipe.h"

namespace kvr::host {

// Wipes a text (or its decoded code points) when the scope ends, whatever
// way it ends.
template <class Text>
class WipeOnExit {
 public:
  explicit WipeOnExit(Text& text) : text_(text) {}
  ~WipeOnExit() { wipe(text_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  Text& text_;
};

}  // namespace kvr::host
