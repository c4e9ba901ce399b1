// Writes one file per sample message into the folder given on the command line.
#include <QDir>
#include <QFile>
#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/base/codec.h"

using zel::Timestamp;
using zel::Value;

// Exits with 2 on a wrong argument count, 1 when a seed file cannot be opened or written, and 0
// once every sample is on disk.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: codec_seeds <folder>\n");
    return 2;
  }
  const QString folder = QString::fromLocal8Bit(argv[1]);
  // The result is not checked; if the folder cannot be made, the first open fails and main returns
  // 1.
  QDir().mkpath(folder);
  // An empty list wrapped 20 times by the loop below, so the innermost list sits 21 levels deep.
  Value nested = Value(Value::List{});
  for (int i = 0; i < 20; ++i) nested = Value(Value::List{nested});
  // Long lists of maps and of lists take the decoder's element-per-task road.
  Value::List page, rows;
  // Each of the 40 rounds adds one map with "id" as text ("0" to "39") and "n" as an integer, and
  // one two-element list whose boolean alternates, starting with true.
  for (int i = 0; i < 40; ++i) {
    page.push_back(Value(Value::Map{{"id", Value(QString::number(i))}, {"n", Value(int64_t(i))}}));
    rows.push_back(Value(Value::List{Value(i % 2 == 0), Value("x")}));
  }
  // The order here fixes the file names: the first sample becomes seed-00 and the nineteenth
  // becomes seed-18.
  const Value samples[] = {
      Value(Value::Map{{"docs", Value(page)}}),
      Value(rows),
      Value(),
      Value(true),
      Value(false),
      Value(int64_t(0)),
      Value(std::numeric_limits<int64_t>::min()),
      Value(-0.0),
      Value(std::numeric_limits<double>::quiet_NaN()),
      Value(std::numeric_limits<double>::infinity()),
      Value(""),
      Value(QString::fromUtf8("Prüfung \xF0\x9F\x93\x9D ok")),
      Value(Timestamp{-62135596800, 999999999}),
      Value::serverTimestamp(),
      Value::deleteField(),
      Value::arrayUnion({Value("a"), Value(2)}),
      nested,
      Value(Value::Map{{"method", Value("get")},
                       {"args", Value(Value::Map{{"path", Value("exams/x1")},
                                                 {"at", Value(Timestamp{1700000000, 5})},
                                                 {"tags", Value(Value::List{Value(1), Value(2.5), Value()})}})}}),
      Value(Value::Map{{"error", Value(Value::Map{{"code", Value("not-found")}, {"message", Value("gone")}})}}),
  };
  int n = 0;
  for (const auto& v : samples) {
    // The number is padded to two digits with '0', so 3 gives "seed-03"; the 19 samples never need
    // a third digit.
    QFile f(QStringLiteral("%1/seed-%2").arg(folder).arg(n++, 2, 10, QLatin1Char('0')));
    // An open or write failure stops at once, leaving the files already written in place.
    if (!f.open(QIODevice::WriteOnly) || f.write(zel::codec::encode(v)) < 0) return 1;
  }
  return 0;
}
