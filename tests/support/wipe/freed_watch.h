// Looking into every block a test program gives back for a secret that
// should have been overwritten first. Linking kvr_test_freed_watch replaces
// operator new and delete for the whole program. With KVR_WIPE_TRAP set, the
// first such block stops the program where it is freed (for a debugger's
// backtrace); a breakpoint on the watch's noticed() lists every one.
#pragma once

#include <functional>
#include <string_view>

namespace kvr::testing {

// The secret the watch looks for: longer than any text kept inside a string
// object, so every copy is a block of its own.
inline constexpr std::string_view kWatchedSecret = "correct-horse-battery-staple-0123456789";

// Counts the blocks given back through operator delete with kWatchedSecret
// in them (as UTF-8, UTF-16LE or UTF-32LE) while what runs.
int freedWhile(const std::function<void()>& what);

}  // namespace kvr::testing
