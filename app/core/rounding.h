#pragma once
// Decimal text of doubles, as every figure of the app prints it.
//
// C's printf rounds an exact half to even (7.25 prints as "7.2"); scores, percentages and
// exported figures must round halves away from zero instead, and must do so from the exact
// binary value of the double, so that a value stored as slightly below a half still rounds down.
#include <QString>

namespace zel::app {

// v with exactly `decimals` fraction digits (0 to 100), rounded half away from zero from the
// exact value of v. Not-a-number prints as "NaN", infinities as "Infinity" / "-Infinity";
// a negative value that rounds to zero keeps its sign ("-0.0"), as fixed-point printing does.
QString toFixed(double v, int decimals);

// v rounded as toFixed rounds it, read back as a double.
double roundHalfAway(double v, int decimals);

// The shortest text that reads back as v: integral values keep a ".0" (5.0), very large and very
// small magnitudes use an exponent (1e+21, 1.5e-7); "NaN", "Infinity", "-Infinity"; -0.0 as "-0.0".
QString doubleText(double v);

}  // namespace zel::app
