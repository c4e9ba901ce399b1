// Writes a school's year of documents (see school_seed.h) as JSON lines for
// `zelvano-console import`, to try the app by hand on a large store:
//
//   zelvano-console create-account --store DIR --email asha@school.example --password-stdin --name "Asha Rao"
//   bench_seed_school --uid UID [--small] > school.jsonl
//   zelvano-console import --store DIR --in school.jsonl
//
// The uid is the one create-account printed (the student's profile is part of the lines).
#include <QCoreApplication>
#include <QDateTime>
#include <QTextStream>
#include <cstdio>

#include "school_seed.h"
#include "tools/console/json_lines.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  const qsizetype at = args.indexOf(QStringLiteral("--uid"));
  if (at < 0 || at + 1 >= args.size() || args[at + 1].isEmpty() || args[at + 1].contains(QLatin1Char('/'))) {
    std::fputs("usage: bench_seed_school --uid UID [--small] > lines.jsonl\n", stderr);
    return 2;
  }
  const zel::bench::SchoolSize size =
      args.contains(QStringLiteral("--small")) ? zel::bench::SchoolSize::small() : zel::bench::SchoolSize{};
  const zel::Timestamp now = zel::Timestamp::fromMillis(QDateTime::currentMSecsSinceEpoch());
  for (const auto& [path, data] : zel::bench::schoolDocs(size, args[at + 1], now)) {
    const QByteArray line = zel::console::writeLine(path, zel::Value(data));
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    if (!line.endsWith('\n')) std::fputc('\n', stdout);
  }
  return 0;
}
