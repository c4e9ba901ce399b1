/*
 * Checks the app's number-to-text helpers through tables of cases. toFixed rounds to a fixed
 * number of decimals, with exact halves going away from zero. roundHalfAway gives back the number
 * read from that rounded text. doubleText prints the shortest text that reads back as the same
 * double. The expected results follow the stored binary value rather than the decimal literal, so
 * a literal that looks like a half may round either way.
 */
#include <gtest/gtest.h>

#include "qt_printers.h"

#include <cmath>
#include <limits>

#include "app/core/rounding.h"

using namespace zel::app;

TEST(Rounding, FixedTextRoundsExactHalvesAwayFromZero) {
  struct Case {
    double v;
    int decimals;
    const char* expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // 7.25 and 0.125 are stored exactly, so they are true halves and go up. 1.005 and 2.675 are
  // stored a little below the half, so they go down.
  const Case cases[] = {
      {7.25, 1, "7.3"},      // exact half: printf would give 7.2
      {12.25, 1, "12.3"},
      {0.125, 2, "0.13"},    // exact half
      {-2.5, 0, "-3"},
      {-7.25, 1, "-7.3"},
      {2.5, 0, "3"},
      {1.005, 2, "1.00"},    // stored as 1.00499999999999989...
      {2.675, 2, "2.67"},    // stored as 2.67499999999999982...
      {0.15, 1, "0.1"},      // stored as 0.1499999999999999944...
      {0.05, 1, "0.1"},      // stored as 0.05000000000000000277...
      {99.95, 1, "100.0"},   // stored just above the half; the carry adds a digit
      {9.995, 2, "9.99"},    // stored just below
      {999.5, 0, "1000"},
      {42, 1, "42.0"},
      {0, 2, "0.00"},
      {-0.04, 1, "-0.0"},
      {66.666, 1, "66.7"},
      {58.333333333333336, 2, "58.33"},
      {4.9406564584124654e-324, 2, "0.00"},  // smallest subnormal: long exact expansion
      {1e22, 1, "10000000000000000000000.0"},
      {123.456, 0, "123"},
      {std::nan(""), 1, "NaN"},
      {inf, 1, "Infinity"},
      {-inf, 2, "-Infinity"},
  };
  // The streamed value names the failing row in the message.
  for (const auto& c : cases) EXPECT_EQ(toFixed(c.v, c.decimals), QString::fromLatin1(c.expected)) << c.v;
}

TEST(Rounding, RoundHalfAwayReadsTheRoundedTextBack) {
  struct Case {
    double v;
    int decimals;
    double expected;
  };
  // 1.75 / 3 * 100 is 58.333…, which rounds to the text "58.33". Reading that text back must give
  // exactly the double the literal 58.33 denotes, because EXPECT_EQ compares doubles exactly.
  const Case cases[] = {
      {1.75 / 3 * 100, 2, 58.33}, {2.0 / 3 * 100, 2, 66.67}, {0.125, 2, 0.13},
      {-0.125, 2, -0.13},         {1.005, 2, 1.0},            {50, 2, 50},
  };
  for (const auto& c : cases) EXPECT_EQ(roundHalfAway(c.v, c.decimals), c.expected) << c.v;
}

TEST(Rounding, DoubleTextIsTheShortestRoundTripForm) {
  struct Case {
    double v;
    const char* expected;
  };
  // The cases fix where plain notation gives way to exponents. 1e20 is written out in full and
  // 1e21 switches to "1e+21". On the small side 0.000001 stays plain, while 1.5e-7 uses an
  // exponent. Whole values keep a ".0", including -0.0.
  const Case cases[] = {
      {5.0, "5.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {58.33, "58.33"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e20, "100000000000000000000.0"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {0.000001, "0.000001"},
      {1.5e-7, "1.5e-7"},
      {1e-7, "1e-7"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {std::nan(""), "NaN"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const auto& c : cases) EXPECT_EQ(doubleText(c.v), QString::fromLatin1(c.expected)) << c.expected;
}
