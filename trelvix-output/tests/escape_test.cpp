// The code points that reach neither output raw, as one table: each range's
// first and last code point and its assigned neighbours just outside, which
// stay. Text writes every byte of one as \xNN, JSON the code point as \uXXXX
// (a surrogate pair above U+FFFF), which parses back to the same name.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "trelvix/output/json.hpp"
#include "trelvix/output/text.hpp"

namespace trelvix::output {
namespace {

// Encodes by hand, so the expected bytes do not depend on code_point_at, which the escaper reads
// with. U+00AD gives 0xc0 | 2 = c2 and 0x80 | 0x2d = ad. Surrogates and values above U+10FFFF are
// not checked for; the table must not hold them.
std::string utf8(char32_t cp) {
  const auto byte = [](char32_t v) { return static_cast<char>(v); };
  // The count-and-character constructor keeps U+0000 as a string of one byte; from a C string it
  // would come out empty.
  if (cp < 0x80) return std::string(1, byte(cp));
  // Shifts bind tighter than |, so this is 0xc0 | (cp >> 6). The braces build the string from a
  // list of its bytes.
  if (cp < 0x800) return {byte(0xc0 | cp >> 6), byte(0x80 | (cp & 0x3f))};
  if (cp < 0x10000) return {byte(0xe0 | cp >> 12), byte(0x80 | (cp >> 6 & 0x3f)), byte(0x80 | (cp & 0x3f))};
  return {byte(0xf0 | cp >> 18), byte(0x80 | (cp >> 12 & 0x3f)), byte(0x80 | (cp >> 6 & 0x3f)),
          byte(0x80 | (cp & 0x3f))};
}

// One row of the table. Both strings are set or both are null, since the two outputs escape the
// same set; the expected result of must_escape is read from text alone.
struct Case {
  char32_t cp;
  const char* text; // nullptr: the code point stays as it is
  const char* json;
};

// Unicode 17: Cf, Default_Ignorable_Code_Point, the controls, U+2028/9, U+2800.
// U+2065 and U+E0080 are unassigned but default-ignorable: escaped.
constexpr Case kCases[] = {
    {0x0000, "\\x00", "\\u0000"}, {0x001F, "\\x1f", "\\u001f"}, {0x0020, nullptr, nullptr},
    {0x007E, nullptr, nullptr}, {0x007F, "\\x7f", "\\u007f"}, {0x009B, "\\xc2\\x9b", "\\u009b"},
    {0x009F, "\\xc2\\x9f", "\\u009f"}, {0x00A0, nullptr, nullptr},
    {0x00AC, nullptr, nullptr}, {0x00AD, "\\xc2\\xad", "\\u00ad"}, {0x00AE, nullptr, nullptr},
    {0x034E, nullptr, nullptr}, {0x034F, "\\xcd\\x8f", "\\u034f"}, {0x0350, nullptr, nullptr},
    {0x0600, "\\xd8\\x80", "\\u0600"}, {0x0605, "\\xd8\\x85", "\\u0605"}, {0x0606, nullptr, nullptr},
    {0x061B, nullptr, nullptr}, {0x061C, "\\xd8\\x9c", "\\u061c"}, {0x061D, nullptr, nullptr},
    {0x06DC, nullptr, nullptr}, {0x06DD, "\\xdb\\x9d", "\\u06dd"}, {0x06DE, nullptr, nullptr},
    {0x070F, "\\xdc\\x8f", "\\u070f"}, {0x0710, nullptr, nullptr},
    {0x088F, nullptr, nullptr}, {0x0890, "\\xe0\\xa2\\x90", "\\u0890"}, {0x0891, "\\xe0\\xa2\\x91", "\\u0891"},
    {0x08E1, nullptr, nullptr}, {0x08E2, "\\xe0\\xa3\\xa2", "\\u08e2"}, {0x08E3, nullptr, nullptr},
    {0x115E, nullptr, nullptr}, {0x115F, "\\xe1\\x85\\x9f", "\\u115f"}, {0x1160, "\\xe1\\x85\\xa0", "\\u1160"},
    {0x1161, nullptr, nullptr},
    {0x17B3, nullptr, nullptr}, {0x17B4, "\\xe1\\x9e\\xb4", "\\u17b4"}, {0x17B5, "\\xe1\\x9e\\xb5", "\\u17b5"},
    {0x17B6, nullptr, nullptr},
    {0x180A, nullptr, nullptr}, {0x180B, "\\xe1\\xa0\\x8b", "\\u180b"}, {0x180F, "\\xe1\\xa0\\x8f", "\\u180f"},
    {0x1810, nullptr, nullptr},
    {0x200A, nullptr, nullptr}, {0x200B, "\\xe2\\x80\\x8b", "\\u200b"}, {0x200F, "\\xe2\\x80\\x8f", "\\u200f"},
    {0x2010, nullptr, nullptr},
    {0x2027, nullptr, nullptr}, {0x2028, "\\xe2\\x80\\xa8", "\\u2028"}, {0x202E, "\\xe2\\x80\\xae", "\\u202e"},
    {0x202F, nullptr, nullptr},
    {0x205F, nullptr, nullptr}, {0x2060, "\\xe2\\x81\\xa0", "\\u2060"}, {0x2065, "\\xe2\\x81\\xa5", "\\u2065"},
    {0x2066, "\\xe2\\x81\\xa6", "\\u2066"}, {0x206A, "\\xe2\\x81\\xaa", "\\u206a"},
    {0x206F, "\\xe2\\x81\\xaf", "\\u206f"}, {0x2070, nullptr, nullptr},
    {0x27FF, nullptr, nullptr}, {0x2800, "\\xe2\\xa0\\x80", "\\u2800"}, {0x2801, nullptr, nullptr},
    {0x3163, nullptr, nullptr}, {0x3164, "\\xe3\\x85\\xa4", "\\u3164"}, {0x3165, nullptr, nullptr},
    {0xFDFF, nullptr, nullptr}, {0xFE00, "\\xef\\xb8\\x80", "\\ufe00"}, {0xFE0F, "\\xef\\xb8\\x8f", "\\ufe0f"},
    {0xFE10, nullptr, nullptr},
    {0xFEFF, "\\xef\\xbb\\xbf", "\\ufeff"},
    {0xFF9F, nullptr, nullptr}, {0xFFA0, "\\xef\\xbe\\xa0", "\\uffa0"}, {0xFFA1, nullptr, nullptr},
    {0xFFF0, "\\xef\\xbf\\xb0", "\\ufff0"}, {0xFFFB, "\\xef\\xbf\\xbb", "\\ufffb"}, {0xFFFC, nullptr, nullptr},
    {0x110BC, nullptr, nullptr}, {0x110BD, "\\xf0\\x91\\x82\\xbd", "\\ud804\\udcbd"}, {0x110BE, nullptr, nullptr},
    {0x110CD, "\\xf0\\x91\\x83\\x8d", "\\ud804\\udccd"},
    {0x1342F, nullptr, nullptr}, {0x13430, "\\xf0\\x93\\x90\\xb0", "\\ud80d\\udc30"},
    {0x1343F, "\\xf0\\x93\\x90\\xbf", "\\ud80d\\udc3f"}, {0x13440, nullptr, nullptr},
    {0x1BC9F, nullptr, nullptr}, {0x1BCA0, "\\xf0\\x9b\\xb2\\xa0", "\\ud82f\\udca0"},
    {0x1BCA3, "\\xf0\\x9b\\xb2\\xa3", "\\ud82f\\udca3"},
    {0x1D172, nullptr, nullptr}, {0x1D173, "\\xf0\\x9d\\x85\\xb3", "\\ud834\\udd73"},
    {0x1D17A, "\\xf0\\x9d\\x85\\xba", "\\ud834\\udd7a"}, {0x1D17B, nullptr, nullptr},
    {0xE0000, "\\xf3\\xa0\\x80\\x80", "\\udb40\\udc00"}, {0xE0001, "\\xf3\\xa0\\x80\\x81", "\\udb40\\udc01"},
    {0xE007F, "\\xf3\\xa0\\x81\\xbf", "\\udb40\\udc7f"},
    {0xE0080, "\\xf3\\xa0\\x82\\x80", "\\udb40\\udc80"}, {0xE0100, "\\xf3\\xa0\\x84\\x80", "\\udb40\\udd00"},
    {0xE01EF, "\\xf3\\xa0\\x87\\xaf", "\\udb40\\uddef"},
    {0xE0FFF, "\\xf3\\xa0\\xbf\\xbf", "\\udb43\\udfff"},
    {0xE1000, nullptr, nullptr}, // past the default-ignorable block
    {0x00E9, nullptr, nullptr}, {0x1F600, nullptr, nullptr}, // visible, 2 and 4 bytes
};

// Takes each row through must_escape, the text escaper and both JSON layouts. A range added to
// kMustEscape needs rows of its own here, because the loop knows nothing of that table.
TEST(EscapedCodePoints, TextAndJsonAlike) {
  for (const auto& c : kCases) {
    // Names the code point in any failure below, which would otherwise not tell which row it came
    // from. The cast is needed because C++20 deletes the stream operator for char32_t.
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<std::uint32_t>(c.cp));
    const std::string raw = utf8(c.cp);
    // The letters on both sides show that the escaper consumes exactly the bytes of the sequence:
    // a wrong length would swallow the b or leave stray bytes before it.
    const std::string name = "a" + raw + "b";
    EXPECT_EQ(must_escape(c.cp), c.text != nullptr);
    EXPECT_EQ(escape_network_text(name), "a" + (c.text ? std::string(c.text) : raw) + "b");

    // The hop serves as a carrier for the name; the address is just a valid one to go with it.
    core::event::TracepathHop hop;
    hop.addr = asio::ip::make_address("192.0.2.9");
    hop.hostname = name;
    // The compact layout has no space after the colon and the pretty one has one, hence two search
    // strings. The closing quote right after b pins the end of the value.
    const std::string member = "\"hostname\":\"a" + (c.json ? std::string(c.json) : raw) + "b\"";
    const std::string member_pretty = "\"hostname\": \"a" + (c.json ? std::string(c.json) : raw) + "b\"";
    const auto line = JsonFormatter(false).format_event(hop);
    const auto block = JsonFormatter(true).format_event(hop);
    // Stops the test here if either layout printed nothing, since both results are dereferenced
    // below.
    ASSERT_TRUE(line && block);
    EXPECT_NE(line->find(member), std::string::npos) << *line;
    EXPECT_NE(block->find(member_pretty), std::string::npos) << *block;
    // The escape changes the spelling and not the value: a parser gets the original name back,
    // including the NUL byte of the first row.
    EXPECT_EQ(nlohmann::json::parse(*line).at("hostname"), name);
    EXPECT_EQ(nlohmann::json::parse(*block).at("hostname"), name);
  }
}

} // namespace
} // namespace trelvix::output
