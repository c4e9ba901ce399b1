#pragma once
// The document-database plug-in on a real store in a temporary folder, served over a messenger,
// seeded with the school of database_fixture.h.
#include <QDateTime>
#include <QTemporaryDir>
#include <memory>

#include "database_fixture.h"
#include "platform/base/channel_names.h"
#include "platform/docstore/store.h"
#include "platform/engine/messenger.h"
#include "platform/engine/method_channel.h"
#include "platform/plugins/database_plugin.h"
#include "platform/plugins/embedded_backend.h"
#include "support/test_support.h"

namespace zel::test::db {

class DatabaseHarness {
 public:
  explicit DatabaseHarness(bool seeded = true) {
    if (!dir.isValid()) throw std::runtime_error("no temporary folder");
    backend = plugins::EmbeddedBackend::open(dir.filePath(QStringLiteral("store.db")));
    plugin = std::make_unique<plugins::DatabasePlugin>(&messenger, backend);
    if (seeded) seed(seeds(now()));
  }

  static Timestamp now() { return Timestamp::fromMillis(QDateTime::currentMSecsSinceEpoch()); }

  void seed(const std::vector<Seed>& docs) {
    std::vector<docstore::Write> writes;
    for (const auto& s : docs) writes.push_back(docstore::Write::set(s.path, Value(s.data)));
    backend->store()->commit(writes);
  }

  // A method call on the database channel as uid; throws the reply's CloudException.
  Value call(const QString& uid, const QString& method, const Value& args) {
    plugin->setCaller(uid);
    engine::MethodChannel channel(&messenger, QString::fromLatin1(channels::kDatabase));
    return await(channel.invoke(method, args));
  }

  // The code a call fails with, or "ok".
  QString codeOf(const QString& uid, const QString& method, const Value& args) {
    try {
      call(uid, method, args);
      return QStringLiteral("ok");
    } catch (const CloudException& e) {
      return e.code();
    }
  }

  // A document as stored (null when missing), straight from the store.
  Value stored(const QString& path) const {
    auto snap = backend->store()->get(path);
    return snap.exists ? snap.data : Value();
  }

  QTemporaryDir dir;
  engine::Messenger messenger;
  std::shared_ptr<plugins::EmbeddedBackend> backend;
  std::unique_ptr<plugins::DatabasePlugin> plugin;
};

// The channel form of writes.
inline Value writesArg(const std::vector<plugins::WriteSpec>& writes) {
  static const char* const kOps[] = {"set", "merge", "update", "delete", "verify"};
  Value::List list;
  for (const auto& w : writes) {
    Value::Map m{{"op", kOps[int(w.op)]}, {"path", w.path}};
    if (w.op != plugins::WriteOp::Delete && w.op != plugins::WriteOp::Verify) m["data"] = Value(w.data);
    list.push_back(Value(std::move(m)));
  }
  return Value(Value::Map{{"writes", Value(std::move(list))}});
}

inline Value pathArg(const QString& path) { return Value(Value::Map{{"path", path}}); }

}  // namespace zel::test::db
