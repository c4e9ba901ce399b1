#pragma once
// The document-database plug-in on a real store in a temporary folder, served over a messenger,
// seeded with the school of database_fixture.h.
#include <QDateTime>

#include "database_fixture.h"
#include "harness/test_world.h"
#include "platform/base/channel_names.h"
#include "platform/engine/method_channel.h"
#include "support/test_support.h"

namespace zel::test::db {

class DatabaseHarness : public TestWorld {
 public:
  explicit DatabaseHarness(bool seeded = true) {
    open({.cloudApp = false});
    if (seeded) seed(seeds(now()));
  }

  static Timestamp now() { return Timestamp::fromMillis(QDateTime::currentMSecsSinceEpoch()); }

  using TestWorld::seed;
  void seed(const std::vector<Seed>& docs) {
    Docs all;
    for (const auto& s : docs) all.emplace_back(s.path, s.data);
    seedAll(all);
  }

  // A method call on the database channel as uid; throws the reply's CloudException.
  Value call(const QString& uid, const QString& method, const Value& args) {
    actAs(uid);
    engine::MethodChannel channel(messenger.get(), QString::fromLatin1(channels::kDatabase));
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
};

// The channel form of writes.
inline Value writesArg(const std::vector<plugins::WriteSpec>& writes) {
  static const char* const kOps[] = {"set", "merge", "update", "delete", "verify"};
  Value::List list;
  for (const auto& w : writes) {
    Value::Map m{{"op", kOps[int(w.op)]}, {"path", w.path}};
    if (w.op != plugins::WriteOp::Delete && w.op != plugins::WriteOp::Verify) m["data"] = Value(w.data);
    if (w.precondition.kind == plugins::Precondition::Kind::MustNotExist) m["exists"] = Value(false);
    if (w.precondition.kind == plugins::Precondition::Kind::UpdateTimeEquals) m["updateTime"] = Value(w.precondition.updateTime);
    list.push_back(Value(std::move(m)));
  }
  return Value(Value::Map{{"writes", Value(std::move(list))}});
}

inline Value pathArg(const QString& path) { return Value(Value::Map{{"path", path}}); }

}  // namespace zel::test::db
