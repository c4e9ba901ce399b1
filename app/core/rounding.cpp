#include "app/core/rounding.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

namespace zel::app {

namespace {

QString nonFinite(double v) {
  if (std::isnan(v)) return QStringLiteral("NaN");
  return v < 0 ? QStringLiteral("-Infinity") : QStringLiteral("Infinity");
}

// All the decimal digits of v (no rounding has taken place) in fixed notation, at least
// minFraction of them after the point.
std::string exactFixed(double v, int minFraction) {
  int exp = 0;
  std::frexp(v, &exp);
  // v is a multiple of 2^(exp-53); 2^-n has exactly n decimal fraction digits.
  const int exactDigits = std::max(0, 53 - exp);
  const int precision = std::max(minFraction, exactDigits);
  std::string buf(static_cast<size_t>(precision) + 330, '\0');
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, precision);
  buf.resize(static_cast<size_t>(res.ptr - buf.data()));
  return buf;
}

}  // namespace

QString toFixed(double v, int decimals) {
  if (!std::isfinite(v)) return nonFinite(v);
  decimals = std::clamp(decimals, 0, 100);
  const std::string exact = exactFixed(v, decimals + 1);
  const bool negative = !exact.empty() && exact.front() == '-';
  std::string digits;  // integer digits followed by the kept fraction digits, no point
  const size_t start = negative ? 1 : 0;
  const size_t point = exact.find('.');
  digits.append(exact, start, point - start);
  const size_t intDigits = digits.size();
  digits.append(exact, point + 1, static_cast<size_t>(decimals));
  // The expansion is exact, so a first dropped digit of 5 or more means "at or above the half".
  const char firstDropped = exact[point + 1 + static_cast<size_t>(decimals)];
  size_t intLen = intDigits;
  if (firstDropped >= '5') {
    size_t i = digits.size();
    while (i > 0) {
      --i;
      if (digits[i] == '9') {
        digits[i] = '0';
      } else {
        ++digits[i];
        break;
      }
      if (i == 0) {
        digits.insert(digits.begin(), '1');
        ++intLen;
        break;
      }
    }
  }
  std::string out;
  if (negative) out.push_back('-');
  out.append(digits, 0, intLen);
  if (decimals > 0) {
    out.push_back('.');
    out.append(digits, intLen, std::string::npos);
  }
  return QString::fromLatin1(out.data(), static_cast<qsizetype>(out.size()));
}

double roundHalfAway(double v, int decimals) {
  if (!std::isfinite(v)) return v;
  const std::string text = toFixed(v, decimals).toStdString();
  double out = 0;
  std::from_chars(text.data(), text.data() + text.size(), out);
  return out;
}

QString doubleText(double v) {
  if (!std::isfinite(v)) return nonFinite(v);
  if (v == 0) return std::signbit(v) ? QStringLiteral("-0.0") : QStringLiteral("0.0");
  // Shortest round-trip digits and their decimal exponent.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string sci(buf, res.ptr);
  const bool negative = sci.front() == '-';
  const size_t ePos = sci.find('e');
  std::string mantissa = sci.substr(negative ? 1 : 0, ePos - (negative ? 1 : 0));
  mantissa.erase(std::remove(mantissa.begin(), mantissa.end(), '.'), mantissa.end());
  const int exp10 = std::stoi(sci.substr(ePos + 1));
  const int k = static_cast<int>(mantissa.size());  // significant digits
  const int n = exp10 + 1;                           // position of the point after the digits
  std::string out = negative ? "-" : "";
  if (k <= n && n <= 21) {
    out += mantissa + std::string(static_cast<size_t>(n - k), '0') + ".0";
  } else if (0 < n && n <= 21) {
    out += mantissa.substr(0, static_cast<size_t>(n)) + "." + mantissa.substr(static_cast<size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0." + std::string(static_cast<size_t>(-n), '0') + mantissa;
  } else {
    out += mantissa.substr(0, 1);
    if (k > 1) out += "." + mantissa.substr(1);
    out += "e";
    out += (n - 1 >= 0 ? "+" : "-");
    out += std::to_string(std::abs(n - 1));
  }
  return QString::fromLatin1(out.data(), static_cast<qsizetype>(out.size()));
}

}  // namespace zel::app
