/*
 * Replaces the global operator new and delete, so every block freed through delete is scanned for
 * kWatchedSecret before it goes to free. freedWhile turns the watch on, runs the given code and
 * returns how many freed blocks held the secret in any of three encodings.
 */
#include "tests/support/wipe/freed_watch.h"

#include <malloc.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

namespace {

using kvr::testing::kWatchedSecret;

// The secret (ASCII) as UTF-8, UTF-16LE and UTF-32LE: a copy made for
// counting characters is a copy too.
std::string widened(std::size_t unit) {
  std::string out;
  for (char c : kWatchedSecret) {
    out.push_back(c);
    out.append(unit - 1, '\0');
  }
  return out;
}
// These are built during static initialisation while watching is false, so the blocks of these
// strings are never counted.
const std::array<std::string, 3> forms{widened(1), widened(2), widened(4)};

std::atomic<bool> watching{false};
std::atomic<int> freedWithSecret{0};

// Called for each such block: a breakpoint here lists them all.
__attribute__((noinline)) void noticed() {
  freedWithSecret.fetch_add(1);
  asm volatile("");
}

bool holdsSecret(std::string_view block) {
  for (const std::string& form : forms) {
    if (block.find(form) != std::string_view::npos) return true;
  }
  return false;
}

void look(void* p) {
  if (!p || !watching.load()) return;
  // The whole usable block is searched, including any slack past the requested size.
  const std::size_t size = malloc_usable_size(p);
  if (size < kWatchedSecret.size()) return;
  if (holdsSecret(std::string_view(static_cast<const char*>(p), size))) {
    noticed();
    if (std::getenv("KVR_WIPE_TRAP")) __builtin_trap();
  }
}

}  // namespace

void* operator new(std::size_t n) {
  // Using malloc lets delete pass the block to free and to malloc_usable_size. Zero bytes become
  // one so that each new returns its own non-null pointer.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
  look(p);
  std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept {
  look(p);
  std::free(p);
}

namespace kvr::testing {

int freedWhile(const std::function<void()>& what) {
  // The counter is reset on each call, so the result covers only this run of what.
  freedWithSecret = 0;
  watching = true;
  what();
  watching = false;
  return freedWithSecret.load();
}

}  // namespace kvr::testing
