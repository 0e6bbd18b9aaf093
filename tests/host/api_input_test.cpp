// The API's request parsing without a server: what each input becomes, and the 400's message for the
// ones refused. Only ApiInputError may leave these functions.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api/api_input.h"

namespace {

// The message of the refusal, or "" when the input was taken.
std::string Refusal(const std::function<void()>& parse) {
  // Only ApiInputError is caught, so any other exception escapes and fails the test. An empty
  // result stands for an input that was taken.
  try {
    parse();
  } catch (const ApiInputError& e) {
    return e.what();
  }
  return "";
}

TEST(ApiInput, PathNumbers) {
  EXPECT_EQ(ParseRegisterAddress("0"), 0);
  EXPECT_EQ(ParseRegisterAddress("65535"), 65535);
  // Leading zeros are taken.
  EXPECT_EQ(ParseRegisterAddress("00005"), 5);
  // The control code spans the whole 32-bit signed range.
  EXPECT_EQ(ParseControlCode("-2147483648"), -2147483648LL);
  EXPECT_EQ(ParseControlCode("2147483647"), 2147483647);
  // 400 nines must be refused rather than overflow.
  const std::string long_digits(400, '9');
  for (const std::string& bad : {std::string(""), std::string("-"), std::string("-1"), std::string("65536"),
                                 std::string("+5"), std::string(" 5"), std::string("5 "), std::string("0x10"),
                                 std::string("5.0"), std::string("1e3"), long_digits, std::string("5\0", 2)}) {
    // Every refused address gets the very same message.
    EXPECT_EQ(Refusal([&] { ParseRegisterAddress(bad); }), "the register address must be a whole number from 0 to 65535")
        << bad;
  }
  for (const std::string& bad : {std::string("2147483648"), std::string("-2147483649"), std::string("--1"),
                                 std::string("9223372036854775808"), long_digits, std::string("abc")}) {
    // Only the start of the control code's message is matched, since its tail may vary.
    EXPECT_NE(Refusal([&] { ParseControlCode(bad); }).find("the control code must be a whole number"), std::string::npos)
        << bad;
  }
}

TEST(ApiInput, RegisterValues) {
  // Whole JSON reals are taken, so 5.0 gives 5 and 1e2 gives 100. The second argument is the first
  // register.
  EXPECT_EQ(ParseRegisterValues("[0, 65535, 5.0, 1e2]", 0), (std::vector<std::uint16_t>{0, 65535, 5, 100}));
  EXPECT_EQ(ParseRegisterValues(" [7] ", 65535), std::vector<std::uint16_t>{7});
  // "[1,1,...]" with 123 ones, the largest count taken.
  const std::string values_123 = [] {
    std::string text = "[1";
    for (int i = 1; i < 123; ++i) text += ",1";
    return text + "]";
  }();
  // Starting at 65413, the 123 registers end at 65535 exactly.
  EXPECT_EQ(ParseRegisterValues(values_123, 65536 - 123).size(), 123u);

  // Rows of note: 124 values are refused, and so are 123 values from 65414 or two values from
  // 65535, since each would end at 65536. Nesting 5000 deep, NaN and comments count as not a JSON
  // array. The empty message for 1e999 matches any text, so only the refusal itself is checked
  // there.
  const struct {
    std::string body;
    int address;
    std::string message;
  } refused[] = {
      {"[18446744073709551615]", 0, "every value must be a whole number from 0 to 65535"},
      {"[9223372036854775808]", 0, "every value must be"},
      {"[1e19]", 0, "every value must be"},
      {"[-1e19]", 0, "every value must be"},
      {"[1e999]", 0, ""},  // out of a double's range: refused, whichever way jsoncpp reads it
      {"[65536]", 0, "every value must be"},
      {"[-1]", 0, "every value must be"},
      {"[1.5]", 0, "every value must be"},
      {"[true]", 0, "every value must be"},
      {"[null]", 0, "every value must be"},
      {"[\"1\"]", 0, "every value must be"},
      {"[[1]]", 0, "every value must be"},
      {"[]", 0, "write 1 to 123 values at a time"},
      {values_123.substr(0, values_123.size() - 1) + ",1]", 0, "write 1 to 123 values at a time"},
      {"[1,2]", 65535, "the write runs past register 65535"},
      {values_123, 65536 - 122, "the write runs past register 65535"},
      {"", 0, "the body must be a JSON array of register values"},
      {"[1,", 0, "the body must be a JSON array"},
      {"[1] [2]", 0, "the body must be a JSON array"},
      {"{\"v\": 1}", 0, "the body must be a JSON array"},
      {"7", 0, "the body must be a JSON array"},
      {std::string(5000, '['), 0, "the body must be a JSON array"},
      {"[NaN]", 0, "the body must be a JSON array"},
      {"[1] // comment", 0, "the body must be a JSON array"},
  };
  for (const auto& r : refused) {
    const std::string message = Refusal([&] { ParseRegisterValues(r.body, r.address); });
    // The body is cut to 40 characters so the 5000-character one does not flood the output.
    EXPECT_FALSE(message.empty()) << r.body.substr(0, 40);
    EXPECT_NE(message.find(r.message), std::string::npos) << r.body.substr(0, 40) << ": " << message;
  }
}

TEST(ApiInput, HistoryParameters) {
  // With no parameters, both bounds are empty and limit is 0.
  const HistoryParams none = ParseHistoryParams({});
  EXPECT_EQ(none.from, "");
  EXPECT_EQ(none.to, "");
  EXPECT_EQ(none.limit, 0);
  // A 'T' in from becomes a space; a date-only bound is kept as given; 2028-02-29 is a leap day.
  const HistoryParams all = ParseHistoryParams({{"from", "2026-12-11T14:01:13"}, {"to", "2028-02-29"}, {"limit", "10000"}});
  EXPECT_EQ(all.from, "2026-12-11 14:01:13");
  EXPECT_EQ(all.to, "2028-02-29");
  EXPECT_EQ(all.limit, 10000);
  // Each shorter form is taken at its own length. 2000-02-29 is valid because 2000 is divisible by
  // 400.
  for (const char* taken : {"2026", "2026-12", "2026-12-31", "2026-12-31 23", "2026-12-31T23:59", "2000-02-29 00:00:00"}) {
    EXPECT_EQ(ParseHistoryParams({{"from", taken}}).from.size(), std::string(taken).size()) << taken;
  }
  EXPECT_EQ(ParseHistoryParams({{"from", ""}}).from, "") << "an empty bound is no bound";

  // Names are case-sensitive and may not repeat. A long name is cut to 40 characters plus "...".
  // 1900-02-29 and 2026-02-29 are refused as non-leap days, as are hour 24, minute 60 and second
  // 60.
  const struct {
    ApiParams params;
    std::string message;
  } refused[] = {
      {{{"since", "abc"}}, "unknown query parameter \"since\" (the history takes from, to and limit)"},
      {{{"From", "2026"}}, "unknown query parameter \"From\""},
      {{{std::string(300, 'x') + "\n", ""}}, "unknown query parameter \"" + std::string(40, 'x') + "...\""},
      {{{"limit", "1"}, {"limit", "2"}}, "\"limit\" is given more than once"},
      {{{"from", "2026"}, {"from", "2026"}}, "\"from\" is given more than once"},
      {{{"limit", "0"}}, "\"limit\" must be a whole number from 1 to 10000"},
      {{{"limit", "10001"}}, "\"limit\" must be"},
      {{{"limit", "18446744073709551617"}}, "\"limit\" must be"},
      {{{"limit", ""}}, "\"limit\" must be"},
      {{{"limit", "ten"}}, "\"limit\" must be"},
      {{{"from", "yesterday"}}, "\"from\" must be a local time such as 2026-12-11T14:01:13"},
      {{{"from", "2026-13"}}, "\"from\" must be"},
      {{{"from", "2026-00-10"}}, "\"from\" must be"},
      {{{"to", "2026-11-31"}}, "\"to\" must be"},
      {{{"to", "2026-02-29"}}, "\"to\" must be"},
      {{{"to", "1900-02-29"}}, "\"to\" must be"},
      {{{"to", "2026-12-00"}}, "\"to\" must be"},
      {{{"from", "2026-12-11T24"}}, "\"from\" must be"},
      {{{"from", "2026-12-11 23:60"}}, "\"from\" must be"},
      {{{"from", "2026-12-11 23:59:60"}}, "\"from\" must be"},
      {{{"from", "2026-1"}}, "\"from\" must be"},
      {{{"from", "2026-12-11X14"}}, "\"from\" must be"},
      {{{"from", "2026-12-11 14:01:13.5"}}, "\"from\" must be"},
      {{{"from", "2026/12/11"}}, "\"from\" must be"},
  };
  for (const auto& r : refused) {
    const std::string message = Refusal([&] { ParseHistoryParams(r.params); });
    EXPECT_NE(message.find(r.message), std::string::npos) << r.message << " / " << message;
  }
}

TEST(ApiInput, PathsWithoutParameters) {
  EXPECT_EQ(Refusal([] { ExpectNoParams({}); }), "");
  EXPECT_EQ(Refusal([] { ExpectNoParams({{"since", "abc"}}); }), "unknown query parameter \"since\" (this path takes none)");
  // Each of the name's two unprintable bytes shows as '?'.
  EXPECT_EQ(Refusal([] { ExpectNoParams({{"\xff\x01", ""}}); }), "unknown query parameter \"??\" (this path takes none)");
}

}  // namespace
