/*
 * Checks the host's argument handling: UTF-16 to UTF-8 conversion that empties any argument with a
 * broken surrogate or one cut at kMaxArgumentUnits, argv conversion that drops the program name
 * but keeps each argument's position, window scaling by DPI that truncates toward zero, and a
 * message loop driven by fake GetMessage results.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/arguments.h"
#include "host/dpi.h"
#include "host/message_loop.h"

namespace zel::host {
namespace {

struct Utf8Case {
  const char* name;
  std::u16string input;
  std::string expected;
};

TEST(ToUtf8, ConvertsValidTextAndEmptiesInvalidText) {
  // kMaxArgumentUnits letters then more: the expected result is exactly the bound, so text past it
  // is dropped rather than refused.
  const std::u16string longText = std::u16string(kMaxArgumentUnits, u'x') + u"tail";
  // A surrogate pair whose low half lies beyond the bound is cut in two.
  const std::u16string straddling = std::u16string(kMaxArgumentUnits - 1, u'x') + u"\U0001F600";
  const std::vector<Utf8Case> cases = {
      {"ascii", u"a", "a"},
      {"two-byte letter", u"\u00fc", "\xc3\xbc"},
      {"empty", u"", ""},
      {"three-byte", u"\u20b9100", "\xe2\x82\xb9" "100"},
      {"surrogate pair", u"\U0001F600", "\xf0\x9f\x98\x80"},
      {"unpaired high", std::u16string(u"ab") + char16_t(0xD800) + u"c", ""},
      {"unpaired low", std::u16string(u"ab") + char16_t(0xDC00), ""},
      {"high at end", std::u16string(u"x") + char16_t(0xDBFF), ""},
      {"reversed pair", std::u16string() + char16_t(0xDE00) + char16_t(0xD83D), ""},
      {"bounded length", longText, std::string(kMaxArgumentUnits, 'x')},
      {"pair cut by the bound", straddling, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(toUtf8(c.input.c_str()), c.expected) << c.name;
  // A null pointer reads as an empty argument.
  EXPECT_EQ(toUtf8(static_cast<const char16_t*>(nullptr)), "");
}

TEST(EntryArguments, KeepsPositionsAndLeavesOutTheProgram) {
  const std::u16string bad = std::u16string(u"x") + char16_t(0xD800);
  const char16_t* argv[] = {u"C:\\zelvano\\zelvano.exe", u"a", u"\u00fc", u"", bad.c_str(), u"z"};
  // The invalid argument at index 4 becomes "" in its slot, so later arguments keep their
  // positions.
  const auto args = argumentsFromUtf16(6, argv);
  ASSERT_EQ(args, (std::vector<std::string>{"a", "\xc3\xbc", "", "", "z"}));
  // The second entry is UTF-8 bytes, not one byte per UTF-16 unit.
  EXPECT_EQ(args[1].size(), 2u);
  // Only the program name, or nothing at all, gives no arguments.
  EXPECT_TRUE(argumentsFromUtf16(1, argv).empty());
  EXPECT_TRUE(argumentsFromUtf16(0, nullptr).empty());

  // The process's own argv takes the same road.
  const char* raw[] = {"/opt/zelvano/zelvano", "a", "\xc3\xbc", ""};
  EXPECT_EQ(entryArguments(4, raw), (std::vector<std::string>{"a", "\xc3\xbc", ""}));
}

TEST(ScaleToDpi, ScalesTheWindowAndTruncates) {
  struct Case {
    unsigned dpi;
    Geometry expected;
  };
  // Scale is dpi/96; at 120 it is 1.25, so 10 gives 12.5 cut to 12 and 1280 gives 1600.
  const std::vector<Case> cases = {
      {96, {10, 10, 1280, 720}},
      {120, {12, 12, 1600, 900}},  // 12.5 is truncated
      {144, {15, 15, 1920, 1080}},
      {168, {17, 17, 2240, 1260}},  // 17.5 is truncated
  };
  for (const auto& c : cases) {
    const Geometry g = scaleToDpi(Point{10, 10}, Size{1280, 720}, c.dpi);
    EXPECT_EQ(g, c.expected) << c.dpi << " DPI gave " << g.x << "," << g.y << " " << g.width << "x" << g.height;
  }
  // Toward zero, also on the negative side of a monitor left of the primary one.
  EXPECT_EQ(scaleToDpi(Point{-10, -3}, Size{1, 1}, 120), (Geometry{-12, -3, 1, 1}));
}

TEST(MessageLoop, EndsOnQuitWithZeroAndOnErrorWithOne) {
  struct Case {
    // A positive result is dispatched, 0 quits with code 0 and -1 ends the loop with code 1.
    std::vector<int> results;  // what successive GetMessage calls return
    int exitCode;
    int dispatched;
  };
  const std::vector<Case> cases = {
      {{1, 1, 0}, 0, 2},
      {{0}, 0, 0},
      {{1, -1, 1, 0}, 1, 1},  // an error ends the loop instead of spinning on it
      {{-1}, 1, 0},
  };
  for (const auto& c : cases) {
    std::size_t next = 0;
    int dispatched = 0;
    // The fake returns 0 once its list runs out, so no case can loop forever.
    const int code = runMessageLoop([&] { return next < c.results.size() ? c.results[next++] : 0; },
                                    [&] { ++dispatched; });
    EXPECT_EQ(code, c.exitCode);
    EXPECT_EQ(dispatched, c.dispatched);
  }
}

}  // namespace
}  // namespace zel::host
