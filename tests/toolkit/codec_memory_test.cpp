// The decoders under a memory limit: a hostile message must not make them
// reserve far more than its own size, and running out of memory is a refusal,
// never an exception.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "platform/toolkit/standard_codec.h"

namespace {

// While set, what operator new may still hand out on this thread (counted
// without giving freed memory back): a memory limit that the test sets.
thread_local std::optional<std::size_t> allocationBudget;

}  // namespace

void* operator new(std::size_t n) {
  if (allocationBudget) {
    if (n > *allocationBudget) throw std::bad_alloc();
    *allocationBudget -= n;
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Not inlined: the compiler would see free() of what it takes for the
// standard operator new's memory and warn.
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace kvr::toolkit {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// Runs f with at most `budget` bytes to allocate.
template <class F>
auto withBudget(std::size_t budget, F&& f) {
  allocationBudget = budget;
  struct Reset {
    ~Reset() { allocationBudget.reset(); }
  } reset;
  return f();
}

void put32(Bytes& b, std::uint32_t v) {
  b.push_back(0xFF);
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// `levels` lists (or maps) nested in each other, each claiming as many
// elements as bytes are left in a message of `total` bytes; the rest is nulls.
Bytes nestedClaims(std::uint8_t tag, int levels, std::size_t total, std::size_t perElement) {
  Bytes b;
  for (int i = 0; i < levels; ++i) {
    b.push_back(tag);
    const std::size_t left = total - b.size() - 5;
    put32(b, static_cast<std::uint32_t>(left / perElement));
  }
  b.resize(total, 0x00);
  return b;
}

// A list whose every element is a list that claims all the rest.
Bytes listOfGreedyLists(std::size_t total) {
  Bytes b{0x0c};
  put32(b, 1000);
  for (int i = 0; i < 50; ++i) {
    b.push_back(0x0c);
    put32(b, static_cast<std::uint32_t>(total - b.size() - 5));
    b.push_back(0x00);
  }
  b.resize(total, 0x00);
  return b;
}

TEST(DecoderMemory, HostileMessagesAreRefusedForWhatTheyAreWithinALimit) {
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"lists nested 64 deep, each claiming the rest", nestedClaims(0x0c, kMaxDepth, kMiB, 1)},
      {"maps nested 64 deep, each claiming the rest", nestedClaims(0x0d, kMaxDepth, kMiB, 2)},
      {"a list of lists that each claim the rest", listOfGreedyLists(kMiB)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The input's size times the size of a decoded element, and room to spare.
    const std::size_t limit = 256 * kMiB;
    DecodeError why = DecodeError::InvalidEnvelope;
    const auto value = withBudget(limit, [&] { return StandardMessageCodec::decodeMessage(c.bytes, &why); });
    EXPECT_FALSE(value);
    EXPECT_NE(why, DecodeError::OutOfMemory) << toString(why);

    Bytes call{0x07, 0x01, 'm'};
    call.insert(call.end(), c.bytes.begin(), c.bytes.end() - 3);
    why = DecodeError::InvalidEnvelope;
    EXPECT_FALSE(withBudget(limit, [&] { return StandardMethodCodec::decodeMethodCall(call, &why); }));
    EXPECT_NE(why, DecodeError::OutOfMemory) << toString(why);

    Bytes reply{0x00};
    reply.insert(reply.end(), c.bytes.begin(), c.bytes.end() - 1);
    const MethodResponse response = withBudget(limit, [&] { return StandardMethodCodec::decodeEnvelope(reply); });
    EXPECT_TRUE(response.isInvalid());
    EXPECT_NE(response.decodeError(), DecodeError::OutOfMemory);
  }
}

TEST(DecoderMemory, ALargeValidMessageDecodesWithinALimit) {
  Bytes list{0x0c};
  put32(list, static_cast<std::uint32_t>(kMiB - 6));
  list.resize(kMiB, 0x00);
  const auto value = withBudget(256 * kMiB, [&] { return StandardMessageCodec::decodeMessage(list); });
  ASSERT_TRUE(value);
  EXPECT_EQ(value->ifList()->size(), kMiB - 6);
}

TEST(DecoderMemory, RunningOutOfMemoryIsARefusalNotAnException) {
  Bytes list{0x0c};
  put32(list, static_cast<std::uint32_t>(kMiB - 6));
  list.resize(kMiB, 0x00);
  Bytes call{0x07, 0x01, 'm'};
  call.insert(call.end(), list.begin(), list.end());
  Bytes reply{0x00};
  reply.insert(reply.end(), list.begin(), list.end());
  Bytes errorReply{0x01, 0x07, 0x01, 'c', 0x00};
  errorReply.insert(errorReply.end(), list.begin(), list.end());

  const std::size_t limit = kMiB;  // less than the decoded list needs
  DecodeError why = DecodeError::Truncated;
  EXPECT_FALSE(withBudget(limit, [&] { return StandardMessageCodec::decodeMessage(list, &why); }));
  EXPECT_EQ(why, DecodeError::OutOfMemory);
  why = DecodeError::Truncated;
  EXPECT_FALSE(withBudget(limit, [&] { return StandardMethodCodec::decodeMethodCall(call, &why); }));
  EXPECT_EQ(why, DecodeError::OutOfMemory);
  for (const Bytes* bytes : {&reply, &errorReply}) {
    const MethodResponse response = withBudget(limit, [&] { return StandardMethodCodec::decodeEnvelope(*bytes); });
    EXPECT_TRUE(response.isInvalid());
    EXPECT_EQ(response.decodeError(), DecodeError::OutOfMemory);
  }
}

}  // namespace
}  // namespace kvr::toolkit
