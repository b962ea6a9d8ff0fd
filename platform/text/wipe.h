// Overwriting secrets before their memory is given back.
#pragma once

#include <string.h>

#include <string>

namespace kvr {

// Overwrites the text's bytes with zeros; the length stays.
inline void wipe(std::string& text) {
  if (!text.empty()) explicit_bzero(text.data(), text.size());
}

namespace platform {

// Overwrites the text's bytes with zeros and empties it (a secret that is no
// longer needed).
inline void wipe(std::string& text) {
  kvr::wipe(text);
  text.clear();
}

}  // namespace platform

}  // namespace kvr
