// Results of the costly checks of a bundle, kept for as long as the files
// they were made from stay the same: every file, folder and link of the
// bundle and the trust anchors are watched (inotify, on their inodes) from
// before the bundle is read, and any change reported since (a write, a
// truncation, a new link, a rename, a removal, a new entry, a change of
// owner, mode or times) has it read again. A bundle is read whole once;
// later checks cost one read of the pending reports. Where no watch can be
// had, the identity of every entry (device, inode, mode, size,
// modification and change times; a change time cannot be set back by
// anyone) decides instead, at the cost of a walk of stat calls. A bundle
// (or a file's digest) is read on a thread of its own at the lowest
// priority (runInBackground), the caller waiting: a large one read for the
// first time takes no processor time from other flows. Safe from any
// thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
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
// For tests: called with the bundle's path before cachedStaticValidity reads
// a bundle whole, on the thread that reads it; nullptr for none.
void setFullReadHook(std::function<void(const std::string& bundlePath)> hook);
// How many times a bundle was read whole by cachedStaticValidity.
std::size_t fullStaticChecks();

}  // namespace kvr::platform::codesign
