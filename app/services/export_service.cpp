/*
 * Turns attempt records into CSV text for spreadsheets. resultsCsv builds each row's cells from an
 * attempt, using numberCell for figures and timeCell for the submission time. Every cell, header
 * cells included, then passes through csvSafeCell, which guards and quotes it. The helpers in the
 * unnamed namespace give the plain text form of values, zero-padded fields and the cells of
 * optional figures.
 */
#include "app/services/export_service.h"

#include <cmath>

#include "app/core/rounding.h"

namespace zel::app {

namespace {

// Plain text form of a value before guarding; a timestamp that DateTime cannot convert gives the
// empty cell, and types without a case fall back to their debug text.
QString textForm(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null:
      return QString();
    case Value::Type::Bool:
      return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case Value::Type::Int:
      return QString::number(v.toInt());
    case Value::Type::Double:
      return doubleText(v.toDouble());
    case Value::Type::String:
      return v.toString();
    case Value::Type::Timestamp: {
      const auto at = DateTime::fromTimestamp(v.toTimestamp());
      return at ? ExportService::timeCell(*at, false) : QString();
    }
    default:
      return v.debugString();
  }
}

// Zero-pads a non-negative number to width digits, e.g. pad(7, 2) gives "07" and pad(123, 3) gives
// "123".
QString pad(int64_t v, int width) { return QStringLiteral("%1").arg(v, width, 10, QLatin1Char('0')); }

// Years 0 to 9999 print as four digits; any other year gets a sign and six digits, so -5 gives
// "-000005" and 12345 gives "+012345".
QString yearText(int64_t year) {
  if (year >= 0 && year <= 9999) return pad(year, 4);
  return (year < 0 ? QStringLiteral("-") : QStringLiteral("+")) + pad(year < 0 ? -year : year, 6);
}

QString optionalNumber(const std::optional<double>& v) { return v ? ExportService::numberCell(*v) : QString(); }

QString optionalCount(const std::optional<int64_t>& v) { return v ? QString::number(*v) : QString(); }

}  // namespace

QString ExportService::csvSafeCell(const Value& value) { return csvSafeCell(textForm(value)); }

// The empty string comes back unchanged. The guard runs before the quoting test, so "=SUM(A1)"
// becomes "'=SUM(A1)", and a numberCell of -1.0 becomes "'-1.0" as well.
QString ExportService::csvSafeCell(const QString& text) {
  if (text.isEmpty()) return text;
  QString cell = text;
  const QChar first = cell.front();
  if (first == u'=' || first == u'+' || first == u'-' || first == u'@' || first == u'\t' || first == u'\r')
    cell.prepend(u'\'');
  // Once an apostrophe has been prepended, the first character is no longer a quote, so the
  // leading-quote test only applies to unguarded text. Quoting doubles inner quotes: a,"b" becomes
  // "a,""b""".
  const bool quote = cell.contains(u',') || cell.contains(u'\n') || cell.contains(u'\r') || cell.front() == u'"';
  if (!quote) return cell;
  cell.replace(QStringLiteral("\""), QStringLiteral("\"\""));
  return u'"' + cell + u'"';
}

QString ExportService::numberCell(double v) {
  if (std::isnan(v)) return QStringLiteral("NaN");
  // Fixed-point printing gives up at 1e21 and prints the general form instead.
  if (std::isinf(v) || std::fabs(v) >= 1e21) return doubleText(v);
  return toFixed(v, 1);
}

// Splits the fraction into milliseconds and a remainder: a micro of 123456 gives ".123456", while
// 123000 gives ".123".
QString ExportService::timeCell(const DateTime& at, bool utc) {
  const CivilTime c = utc ? at.utc() : at.local();
  QString out = yearText(c.year) + u'-' + pad(c.month, 2) + u'-' + pad(c.day, 2) + u'T' + pad(c.hour, 2) + u':' +
                pad(c.minute, 2) + u':' + pad(c.second, 2) + u'.' + pad(c.micro / 1000, 3);
  if (c.micro % 1000 != 0) out += pad(c.micro % 1000, 3);
  if (utc) out += u'Z';
  return out;
}

QStringList ExportService::attemptFields() {
  return {QStringLiteral("studentName"),  QStringLiteral("rollNo"),       QStringLiteral("studentId"),
          QStringLiteral("status"),       QStringLiteral("startedAt"),    QStringLiteral("score"),
          QStringLiteral("totalMarks"),   QStringLiteral("percentage"),   QStringLiteral("passed"),
          QStringLiteral("correctCount"), QStringLiteral("wrongCount"),   QStringLiteral("skippedCount"),
          QStringLiteral("violationCount"), QStringLiteral("autoSubmitted"), QStringLiteral("submittedAt")};
}

QString ExportService::resultsCsv(const QList<AttemptModel>& attempts) {
  // Thirteen header cells, in the same order as the cells appended per attempt below.
  static const QStringList header{
      QStringLiteral("Student"),    QStringLiteral("Roll No"),    QStringLiteral("Email/UID"),
      QStringLiteral("Score"),      QStringLiteral("Total"),      QStringLiteral("Percentage"),
      QStringLiteral("Result"),     QStringLiteral("Correct"),    QStringLiteral("Wrong"),
      QStringLiteral("Skipped"),    QStringLiteral("Violations"), QStringLiteral("Auto Submitted"),
      QStringLiteral("Submitted At")};
  static const QString rowBreak = QStringLiteral("\r\n");
  static const QChar comma = u',';

  QString out;
  // Rows of real results run to about a hundred characters.
  out.reserve(static_cast<qsizetype>(attempts.size() + 1) * 128);
  // Joins the cells with commas, guarding each one; the row break is added by the caller.
  auto appendRow = [&out](const QStringList& cells) {
    for (qsizetype i = 0; i < cells.size(); ++i) {
      if (i > 0) out += comma;
      out += csvSafeCell(cells[i]);
    }
  };
  appendRow(header);
  QStringList cells;
  for (const AttemptModel& a : attempts) {
    cells.clear();
    cells << a.studentName << a.rollNo.value_or(QString()) << a.studentId << optionalNumber(a.score)
          << optionalNumber(a.totalMarks) << optionalNumber(a.percentage)
          << (a.passed ? (*a.passed ? QStringLiteral("PASS") : QStringLiteral("FAIL")) : QString())
          << optionalCount(a.correctCount) << optionalCount(a.wrongCount) << optionalCount(a.skippedCount)
          << QString::number(a.violationCount) << (a.autoSubmitted ? QStringLiteral("Yes") : QStringLiteral("No"))
          << (a.submittedAt ? timeCell(*a.submittedAt, a.submittedAtIsUtc) : QString());
    // The break goes before each data row, not after it, so the text never ends in CR LF and an
    // empty list gives the header alone.
    out += rowBreak;
    appendRow(cells);
  }
  return out;
}

}  // namespace zel::app
