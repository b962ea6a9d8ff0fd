// The standard codecs against hand-written wire bytes, round trips, and the
// inputs the decoders must refuse.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include "platform/toolkit/standard_codec.h"

namespace kvr::toolkit {
namespace {

// "03 01 00" -> {3, 1, 0}; spaces and '|' are ignored.
Bytes hex(std::string_view text) {
  // Parses pairs of hex digits into bytes. For example, "f8" gives 15*16+8 = 248. Only '0'-'9' and
  // 'a'-'f' count, so spaces, '|' and any other character are skipped. A final unpaired digit is
  // dropped.
  Bytes out;
  // Holds the high digit while waiting for the low one; -1 means no digit is pending.
  int nibble = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

// Takes `a` by value and returns it extended, so calls can nest as in cat(x, cat(y, z)).
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Copies the characters as raw bytes, with no type byte or size in front.
Bytes ascii(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string dump(const Bytes& b) {
  std::ostringstream o;
  // Writes each byte as two lowercase hex digits and a space, for example 7 as "07 ", so a failing
  // golden shows the actual encoding.
  for (auto x : b) o << std::hex << (x < 16 ? "0" : "") << int(x) << ' ';
  return o.str();
}

// One value with its exact wire bytes, checked in both directions by the next two tests.
struct Golden {
  const char* name;
  EncodableValue value;
  Bytes bytes;
};

std::vector<Golden> goldens() {
  // Text lengths on both sides of size limits. 253 and 254 straddle the one-byte size, and 65535
  // and 65536 straddle the 16-bit size, as the case names state.
  const std::string a253(253, 'a'), a254(254, 'a'), a65535(65535, 'b'), a65536(65536, 'c');
  return {
      {"null", EncodableValue(), hex("00")},
      {"true", true, hex("01")},
      {"false", false, hex("02")},
      {"int 1", 1, hex("03 01000000")},
      {"int -1", -1, hex("03 ffffffff")},
      {"int32 min", std::numeric_limits<std::int32_t>::min(), hex("03 00000080")},
      {"int 2^31 is 64-bit", std::int64_t{1} << 31, hex("04 00000080 00000000")},
      {"int64 min", std::numeric_limits<std::int64_t>::min(), hex("04 00000000 00000080")},
      {"double aligned to 8", 1.5, hex("06 00000000000000 | 000000000000f83f")},
      {"empty text", "", hex("07 00")},
      {"text", "hello", hex("07 05 68656c6c6f")},
      {"korean text", "한", hex("07 03 ed959c")},
      {"size 253 in one byte", a253, cat(hex("07 fd"), ascii(a253))},
      {"size 254 escapes to 16 bits", a254, cat(hex("07 fe fe00"), ascii(a254))},
      {"size 65535 in 16 bits", a65535, cat(hex("07 fe ffff"), ascii(a65535))},
      {"size 65536 escapes to 32 bits", a65536, cat(hex("07 ff 00000100"), ascii(a65536))},
      {"bytes", Bytes{1, 2, 3}, hex("08 03 010203")},
      {"int32 list aligned to 4", std::vector<std::int32_t>{1, -1}, hex("09 02 0000 | 01000000 ffffffff")},
      {"int64 list aligned to 8", std::vector<std::int64_t>{1}, hex("0a 01 000000000000 | 0100000000000000")},
      {"float32 list aligned to 4", std::vector<float>{1.0f}, hex("0e 01 0000 | 0000803f")},
      {"float64 list aligned to 8", std::vector<double>{1.0}, hex("0b 01 000000000000 | 000000000000f03f")},
      {"empty float64 list", std::vector<double>{}, hex("0b 00 000000000000")},
      {"list", EncodableList{1, "a"}, hex("0c 02 03 01000000 07 01 61")},
      {"alignment counts from the message start", EncodableList{true, 1.0},
       hex("0c 02 01 06 00000000 | 000000000000f03f")},
      {"map keeps insertion order", EncodableMap{{"b", true}, {"a", EncodableValue()}},
       hex("0d 02 07 01 62 01 07 01 61 00")},
      {"nested", EncodableMap{{"l", EncodableList{EncodableMap{}}}}, hex("0d 01 07 01 6c 0c 01 0d 00")},
  };
}

TEST(StandardMessageCodec, EncodesEveryTypeToItsWireBytes) {
  for (const Golden& g : goldens()) {
    // On a mismatch, the message names the case and dumps what was actually encoded.
    EXPECT_EQ(StandardMessageCodec::encodeMessage(g.value), g.bytes) << g.name << ": "
                                                                    << dump(StandardMessageCodec::encodeMessage(g.value));
  }
}

TEST(StandardMessageCodec, DecodesWireBytesToTheValue) {
  for (const Golden& g : goldens()) {
    // Value-initialised so toString always has a defined value to print if decoding fails.
    DecodeError why{};
    auto decoded = StandardMessageCodec::decodeMessage(g.bytes, &why);
    ASSERT_TRUE(decoded) << g.name << ": " << toString(why);
    EXPECT_EQ(*decoded, g.value) << g.name;
  }
}

TEST(StandardMessageCodec, ReadsBothIntegerWidthsAsSixtyFourBit) {
  // A small number written in the 64-bit form still decodes. ifInt reads both widths into one
  // 64-bit integer.
  auto small = StandardMessageCodec::decodeMessage(hex("04 0500000000000000"));
  ASSERT_TRUE(small && small->ifInt());
  EXPECT_EQ(*small->ifInt(), 5);
  auto narrow = StandardMessageCodec::decodeMessage(hex("03 feffffff"));
  ASSERT_TRUE(narrow && narrow->ifInt());
  EXPECT_EQ(*narrow->ifInt(), -2);
}

TEST(StandardMessageCodec, AcceptsSizesWrittenWiderThanNeeded) {
  // A size of 2 written in the wider escaped forms is accepted, although the encoder would use a
  // single size byte.
  auto v = StandardMessageCodec::decodeMessage(hex("07 fe 0200 6869"));
  ASSERT_TRUE(v && v->ifString());
  EXPECT_EQ(*v->ifString(), "hi");
  v = StandardMessageCodec::decodeMessage(hex("07 ff 02000000 6869"));
  ASSERT_TRUE(v && v->ifString());
}

TEST(StandardMessageCodec, RoundTripsNestedValues) {
  EncodableMap state{{"state", "connected"}, {"server", "12.vpn.kelvora.example"}};
  EncodableList apps;
  for (int i = 0; i < 300; ++i) {
    apps.push_back(EncodableMap{{"id", "mac1:" + std::to_string(i)}, {"name", "앱 " + std::to_string(i)},
                                {"path", "/Applications/A" + std::to_string(i) + ".app"}});
  }
  // Keys of int, double, list and bool types check that maps are not limited to text keys.
  EncodableMap mixedKeys{{1, "int key"}, {2.5, "double key"}, {EncodableList{1, 2}, "list key"}, {false, 0}};
  const EncodableValue values[] = {
      EncodableValue(state),
      EncodableValue(apps),
      EncodableValue(mixedKeys),
      EncodableList{std::nan(""), -0.0, std::numeric_limits<double>::infinity(),
                    std::vector<float>{1.5f, -2.0f, 3.0f}, std::vector<std::int64_t>{-1, INT64_MAX},
                    Bytes(300, 0xab)},
  };
  for (const EncodableValue& v : values) {
    auto back = StandardMessageCodec::decodeMessage(StandardMessageCodec::encodeMessage(v));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, v);
  }
}

TEST(StandardMessageCodec, AcceptsNestingUpToTheLimit) {
  auto nested = [](int depth) {
    Bytes b;
    // Each level is a list header with count 1. For example, nested(2) gives 0c 01 0c 01 00, with
    // one null innermost. Exactly kMaxDepth levels decode; one more is TooDeep.
    for (int i = 0; i < depth; ++i) b.insert(b.end(), {0x0c, 0x01});
    b.push_back(0x00);
    return b;
  };
  EXPECT_TRUE(StandardMessageCodec::decodeMessage(nested(kMaxDepth)));
  DecodeError why{};
  EXPECT_FALSE(StandardMessageCodec::decodeMessage(nested(kMaxDepth + 1), &why));
  EXPECT_EQ(why, DecodeError::TooDeep);
}

struct Refused {
  const char* name;
  Bytes bytes;
  DecodeError why;
};

TEST(StandardMessageCodec, RefusesMalformedInput) {
  // Map with a count of 20: 19 int keys 0..18 each with a null value, then key 7 a second time as
  // the twentieth entry.
  Bytes manyKeys = hex("0d 14");
  for (int i = 0; i < 19; ++i) manyKeys = cat(manyKeys, {0x03, static_cast<std::uint8_t>(i), 0, 0, 0, 0x00});
  manyKeys = cat(manyKeys, hex("03 07000000 00"));  // key 7 again, past the small-map path
  Bytes deepMap;
  // Each map has one entry: a null key with the next map as its value, ending in a null. That
  // gives kMaxDepth+1 levels.
  for (int i = 0; i <= kMaxDepth; ++i) deepMap = cat(deepMap, hex("0d 01 00"));
  deepMap.push_back(0x00);

  const Refused cases[] = {
      {"empty", {}, DecodeError::Truncated},
      {"int32 cut short", hex("03 010000"), DecodeError::Truncated},
      {"int64 cut short", hex("04 01000000"), DecodeError::Truncated},
      {"double without its padding", hex("06 0000"), DecodeError::Truncated},
      {"16-bit size cut short", hex("07 fe 01"), DecodeError::Truncated},
      {"32-bit size cut short", hex("07 ff 010000"), DecodeError::Truncated},
      {"list missing an element", hex("0c 02 00 03 01"), DecodeError::Truncated},
      {"map missing a value", hex("0d 02 00 00 00 03 01"), DecodeError::Truncated},
      {"trailing byte", hex("00 00"), DecodeError::TrailingBytes},
      {"big-integer type is not read", hex("05 01 31"), DecodeError::UnknownType},
      {"type 15", hex("0f"), DecodeError::UnknownType},
      {"type 255", hex("ff"), DecodeError::UnknownType},
      {"unknown type inside a list", hex("0c 01 80"), DecodeError::UnknownType},
      {"stray continuation byte", hex("07 02 c328"), DecodeError::InvalidUtf8},
      {"overlong NUL", hex("07 02 c080"), DecodeError::InvalidUtf8},
      {"overlong three-byte form", hex("07 03 e08080"), DecodeError::InvalidUtf8},
      {"surrogate", hex("07 03 eda080"), DecodeError::InvalidUtf8},
      {"above U+10FFFF", hex("07 04 f4908080"), DecodeError::InvalidUtf8},
      {"sequence cut by the length", hex("07 01 e2 8282"), DecodeError::InvalidUtf8},
      {"invalid UTF-8 as a map key", hex("0d 01 07 01 ff 00"), DecodeError::InvalidUtf8},
      {"text longer than the input", hex("07 05 61"), DecodeError::SizeBeyondInput},
      {"bytes longer than the input", hex("08 ff ffffffff 00"), DecodeError::SizeBeyondInput},
      {"list count beyond the input", hex("0c ff ffffffff 00"), DecodeError::SizeBeyondInput},
      {"map count beyond the input", hex("0d 01 00"), DecodeError::SizeBeyondInput},
      {"typed list beyond the input", hex("09 02 0000 01000000"), DecodeError::SizeBeyondInput},
      {"huge float64 list", hex("0b ff ffffffff 000000"), DecodeError::SizeBeyondInput},
      {"maps nested too deep", deepMap, DecodeError::TooDeep},
      {"duplicate text key", hex("0d 02 07 01 61 00 07 01 61 01"), DecodeError::DuplicateKey},
      {"same integer in both widths", hex("0d 02 03 01000000 00 04 0100000000000000 00"), DecodeError::DuplicateKey},
      {"duplicate among many keys", manyKeys, DecodeError::DuplicateKey},
  };
  for (const Refused& c : cases) {
    // Set to a value no case expects, so a decoder that refuses without setting `why` fails the
    // check.
    DecodeError why = DecodeError::InvalidEnvelope;
    auto decoded = StandardMessageCodec::decodeMessage(c.bytes, &why);
    EXPECT_FALSE(decoded) << c.name;
    EXPECT_EQ(why, c.why) << c.name << ": got " << toString(why);
  }
}

TEST(EncodableValue, AccessorsNeverCoerce) {
  const EncodableValue one(1), yes(true), oneDouble(1.0), text("1"), bytes(Bytes{1});
  // Each accessor returns nullptr for any other stored type. There is no conversion between bool,
  // int, double, text, bytes or the typed lists.
  EXPECT_EQ(yes.ifInt(), nullptr);
  EXPECT_EQ(one.ifBool(), nullptr);
  EXPECT_EQ(one.ifDouble(), nullptr);
  EXPECT_EQ(oneDouble.ifInt(), nullptr);
  EXPECT_EQ(text.ifInt(), nullptr);
  EXPECT_EQ(bytes.ifList(), nullptr);
  EXPECT_EQ(EncodableValue(std::vector<std::int32_t>{1}).ifInt64List(), nullptr);
  EXPECT_NE(one, oneDouble);
  EXPECT_NE(one, yes);
  EXPECT_EQ(EncodableValue("x").type(), ValueType::String);  // not a boolean from the pointer
  // A small unsigned integer is stored as Int.
  EXPECT_EQ(EncodableValue(std::uint8_t{7}).type(), ValueType::Int);
}

TEST(EncodableValue, RefusesInvalidTextAndOversizedIntegers) {
  EXPECT_THROW(EncodableValue(std::string("\xff")), std::invalid_argument);
  EXPECT_THROW(EncodableValue(std::string("\xed\xa0\x80")), std::invalid_argument);
  // The largest uint64 does not fit int64 and throws. INT64_MAX passed as uint64 still fits, as
  // the last line checks.
  EXPECT_THROW(EncodableValue(std::numeric_limits<std::uint64_t>::max()), std::out_of_range);
  // A text with an embedded NUL byte is valid UTF-8 and accepted.
  EXPECT_NO_THROW(EncodableValue(std::string("\0a", 2)));
  // Invalid bytes behind and inside runs of ASCII.
  for (std::size_t prefix = 0; prefix < 20; ++prefix) {
    const std::string ascii(prefix, 'a');
    // Prefix lengths 0 to 19 move the bad byte to every offset in a run of ASCII.
    EXPECT_FALSE(EncodableValue::isValidUtf8(ascii + "\xff" + "aaaaaaaa")) << prefix;
    EXPECT_FALSE(EncodableValue::isValidUtf8(ascii + "\xed\xa0\x80")) << prefix;
    EXPECT_FALSE(EncodableValue::isValidUtf8(ascii + "\xe2\x82")) << prefix;
    EXPECT_TRUE(EncodableValue::isValidUtf8(ascii + "\xc3\xa9" + ascii + "\xf0\x9f\x98\x80")) << prefix;
  }
  EXPECT_EQ(*EncodableValue(std::uint64_t{INT64_MAX}).ifInt(), INT64_MAX);
}

TEST(EncodableValue, PrintsReadably) {
  std::ostringstream out;
  out << EncodableValue(EncodableMap{{"a", EncodableList{1, true, nullptr, Bytes{7}}}, {2, 0.5}});
  out << ' ' << MethodResponse::failure({"engine_busy", std::nullopt, {}});
  // Text keys and strings print quoted, and doubles carry a 'd' suffix. An error response prints
  // its code followed by its message, here null.
  EXPECT_EQ(out.str(), "{\"a\": [1, true, null, bytes[7]], 2: 0.5d} error engine_busy null");
}

TEST(EncodableMap, KeepsInsertionOrderAndUniqueKeys) {
  EncodableMap map;
  EXPECT_TRUE(map.insert("z", 1));
  EXPECT_TRUE(map.insert("a", 2));
  // insert refuses a key that exists and returns false, leaving the old value in place.
  EXPECT_FALSE(map.insert("z", 3));
  // set replaces the value of an existing key without moving it, and appends a new key at the end,
  // giving the order z, a, m.
  map.set("z", 4);
  map.set("m", 5);
  std::vector<std::string> keys;
  for (auto entry : map) keys.push_back(*entry.key.ifString());
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m"}));
  EXPECT_EQ(*map.find("z")->ifInt(), 4);
  // The int 1 is not found, because keys match only with the same type and value.
  EXPECT_EQ(map.find(EncodableValue(1)), nullptr);
  EXPECT_TRUE(map.erase("a"));
  EXPECT_FALSE(map.erase("a"));
  EXPECT_EQ(map.size(), 2u);
  // From an initializer list with a repeated key, the first entry is kept and the later one is
  // ignored.
  EncodableMap repeated{{"k", 1}, {"k", 2}};
  EXPECT_EQ(repeated.size(), 1u);
  EXPECT_EQ(*repeated.find("k")->ifInt(), 1);
}

TEST(StandardMethodCodec, EncodesCallsAndEnvelopes) {
  // A call is the method name as text followed by its argument, with an empty argument encoded as
  // null.
  EXPECT_EQ(StandardMethodCodec::encodeMethodCall({"state", {}}), cat(hex("07 05"), cat(ascii("state"), hex("00"))));
  EXPECT_EQ(StandardMethodCodec::encodeMethodCall({"setStartupEnabled", true}),
            cat(hex("07 11"), cat(ascii("setStartupEnabled"), hex("01"))));
  EXPECT_EQ(StandardMethodCodec::encodeSuccessEnvelope({}), hex("00 00"));
  EXPECT_EQ(StandardMethodCodec::encodeSuccessEnvelope(2.5), hex("00 06 000000000000 | 0000000000000440"));
  // An error envelope is the error byte, then the code, message and details. A nullopt message and
  // empty details are both encoded as null.
  EXPECT_EQ(StandardMethodCodec::encodeErrorEnvelope({"engine_busy", std::nullopt, {}}),
            cat(hex("01 07 0b"), cat(ascii("engine_busy"), hex("00 00"))));
  const std::string message = "자동 실행은 macOS 13 이상에서 지원합니다.";
  Bytes expected = cat(hex("01 07 13"), ascii("startup_unavailable"));
  // The message's size fits in one size byte because it is shorter than the 254-byte escape.
  expected = cat(expected, {0x07, static_cast<std::uint8_t>(message.size())});
  expected = cat(cat(expected, ascii(message)), hex("0c 01 03 05000000"));
  EXPECT_EQ(StandardMethodCodec::encodeErrorEnvelope({"startup_unavailable", message, EncodableList{5}}), expected);
  // "Not implemented" is encoded as no bytes at all.
  EXPECT_TRUE(StandardMethodCodec::encodeNotImplemented().empty());
}

TEST(StandardMethodCodec, DecodesCallsAndEnvelopes) {
  auto call = StandardMethodCodec::decodeMethodCall(cat(hex("07 05"), cat(ascii("state"), hex("00"))));
  ASSERT_TRUE(call);
  EXPECT_EQ(call->method, "state");
  EXPECT_TRUE(call->arguments.isNull());

  const MethodCall connect{"connect", EncodableMap{{"server", "1.vpn.kelvora.example"}, {"chinaBypass", false}}};
  EXPECT_EQ(StandardMethodCodec::decodeMethodCall(StandardMethodCodec::encodeMethodCall(connect)), connect);

  EXPECT_EQ(StandardMethodCodec::decodeEnvelope(hex("00 01")), MethodResponse::success(true));
  // Empty input decodes to "not implemented", the counterpart of encodeNotImplemented.
  EXPECT_EQ(StandardMethodCodec::decodeEnvelope(hex("")), MethodResponse::notImplemented());
  const MethodError busy{"engine_busy", std::nullopt, {}};
  EXPECT_EQ(StandardMethodCodec::decodeEnvelope(StandardMethodCodec::encodeErrorEnvelope(busy)),
            MethodResponse::failure(busy));
  const MethodError full{"startup_unavailable", "메시지", EncodableMap{{"k", 1}}};
  EXPECT_EQ(StandardMethodCodec::decodeEnvelope(StandardMethodCodec::encodeErrorEnvelope(full)),
            MethodResponse::failure(full));
}

TEST(StandardMethodCodec, RefusesMalformedCalls) {
  const Refused cases[] = {
      {"empty", {}, DecodeError::Truncated},
      {"name is not text", hex("03 01000000 00"), DecodeError::InvalidEnvelope},
      {"no argument", hex("07 01 61"), DecodeError::Truncated},
      {"trailing byte", hex("07 01 61 00 00"), DecodeError::TrailingBytes},
      {"invalid name", hex("07 01 ff 00"), DecodeError::InvalidUtf8},
      {"argument with a duplicate key", hex("07 01 61 0d 02 00 00 00 00"), DecodeError::DuplicateKey},
  };
  for (const Refused& c : cases) {
    // Starts at UnknownType, which no case expects, so an unset `why` is caught.
    DecodeError why = DecodeError::UnknownType;
    EXPECT_FALSE(StandardMethodCodec::decodeMethodCall(c.bytes, &why)) << c.name;
    EXPECT_EQ(why, c.why) << c.name << ": got " << toString(why);
  }
}

TEST(StandardMethodCodec, RefusesMalformedEnvelopes) {
  const Refused cases[] = {
      {"success without a value", hex("00"), DecodeError::Truncated},
      {"success with trailing bytes", hex("00 00 00"), DecodeError::TrailingBytes},
      {"unknown envelope kind", hex("02 00"), DecodeError::InvalidEnvelope},
      {"code is not text", hex("01 03 01000000 00 00"), DecodeError::InvalidEnvelope},
      {"code is null", hex("01 00 00 00"), DecodeError::InvalidEnvelope},
      {"message is a boolean", hex("01 07 01 61 01 00"), DecodeError::InvalidEnvelope},
      {"details missing", hex("01 07 01 61 00"), DecodeError::Truncated},
      {"error with trailing bytes", hex("01 07 01 61 00 00 07 00"), DecodeError::TrailingBytes},
      {"bad text in the message", hex("01 07 01 61 07 01 80 00"), DecodeError::InvalidUtf8},
  };
  for (const Refused& c : cases) {
    // Envelope failures are not thrown. They come back as an invalid response carrying the
    // DecodeError.
    const MethodResponse r = StandardMethodCodec::decodeEnvelope(c.bytes);
    EXPECT_TRUE(r.isInvalid()) << c.name;
    EXPECT_EQ(r.decodeError(), c.why) << c.name << ": got " << toString(r.decodeError());
  }
}

}  // namespace
}  // namespace kvr::toolkit
