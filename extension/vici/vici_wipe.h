// Overwriting secrets before their memory is released.
#pragma once

#include <cstddef>
#include <string>

namespace kvr::vici {

// Overwrites size bytes at data.
void wipeBytes(void* data, std::size_t size);
// Overwrites up to count characters of text from pos (keeps its length).
void wipeString(std::string& text, std::size_t pos, std::size_t count);

}  // namespace kvr::vici
