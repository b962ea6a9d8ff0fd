// Results of the costly checks of a bundle, kept for as long as the files
// they were made from stay the same: the identity of every file, folder and
// link of the bundle (device, inode, mode, size, modification and change
// times; a change time cannot be set back by anyone), and of the trust
// anchors. A bundle is read whole once; later checks cost a walk of stat
// calls. Safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/codesign/static_code.h"

namespace kvr::platform::codesign {

// checkStaticValidity, answered from the cache when nothing of the bundle or
// the anchors has changed since the last full check.
std::optional<Signature> cachedStaticValidity(const std::string& bundlePath);

// digestFile of an open file, answered from the cache while the file's
// identity is unchanged.
std::optional<std::string> cachedDigest(int fd);

// Empties the cache.
void clearValidityCache();

// A state with a file changed less than this long ago is not kept: a change
// in the same tick of the file system's clock would not show (default 2 s;
// tests that make their bundles just before set it lower).
void setRecentChangeWindow(std::chrono::nanoseconds window);
// How many times a bundle was read whole by cachedStaticValidity.
std::size_t fullStaticChecks();

}  // namespace kvr::platform::codesign
