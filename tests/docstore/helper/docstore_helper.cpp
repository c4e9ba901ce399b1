// Runs one role against a store file, as another program on the same machine would.
//   counter <file> <n>        waits for a line on stdin, then n transactions adding 1 to counters/c
//   batches <file>            commits 400-document batches forever, printing each batch number
//   set <file> <path> <n>     one set of {"n": n, "at": server time}
//   get <file> <path>         prints the document's data
#include <QCoreApplication>
#include <QTextStream>
#include <cstdio>
#include <iostream>
#include <string>

#include "platform/docstore/store.h"

using namespace zel;
using namespace zel::docstore;

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() < 3) return 2;
  try {
    OpenOptions options;
    options.indexes = {};
    auto store = Store::open(args[2], options);
    const QString role = args[1];
    if (role == "counter" && args.size() == 4) {
      std::string go;
      std::getline(std::cin, go);
      const int n = args[3].toInt();
      int runs = 0;
      for (int i = 0; i < n; ++i) {
        store->runTransaction([&runs](Transaction& tx) {
          ++runs;
          const auto snap = tx.get("counters/c");
          tx.set("counters/c", Value::Map{{"n", snap["n"].toInt() + 1}});
        });
      }
      // How often the function ran: above n means the other process really competed.
      std::printf("done %d\n", runs);
      return 0;
    }
    if (role == "batches") {
      for (int b = 0;; ++b) {
        WriteBatch batch;
        for (int i = 0; i < kMaxWritesPerCommit; ++i)
          batch.set(QStringLiteral("items/b%1_%2").arg(b).arg(i), Value::Map{{"batch", b}, {"pad", QString(200, 'x')}});
        store->commit(batch);
        std::printf("batch %d\n", b);
        std::fflush(stdout);
      }
    }
    if (role == "set" && args.size() == 5) {
      store->commit({Write::set(args[3], Value::Map{{"n", args[4].toLongLong()}, {"at", Value::serverTimestamp()}})});
      return 0;
    }
    if (role == "get" && args.size() == 4) {
      std::printf("%s\n", qPrintable(store->get(args[3]).data.debugString()));
      return 0;
    }
  } catch (const CloudException& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 2;
}
