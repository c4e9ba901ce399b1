// The embedded backend's commit reads the documents its guard names, and a small commit's own
// documents, ahead in one read: what it read ahead is still checked when the commit lands, so a
// document changed between that read and the commit makes the guard judge again on the new state.
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "platform/docstore/store.h"
#include "platform/plugins/embedded_backend.h"

namespace zel::plugins {
namespace {

QString s(const char* text) { return QString::fromLatin1(text); }

TEST(EmbeddedBackend, WhatACommitReadAheadIsCheckedWhenItLands) {
  struct Case {
    const char* what;
    const char* changed;  // the document changed after the read ahead, before the commit
    QStringList guardReads;
  };
  const Case cases[] = {
      {"a named document the guard reads", "users/u", {s("users/u"), s("blocked/u"), s("exams/e")}},
      {"the written document", "attempts/e_u", {s("users/u"), s("blocked/u"), s("exams/e")}},
      // A name that is no document's path is left for the guard, and reads nothing ahead.
      {"beside a name that is no document's", "users/u", {s("users//u"), s("users/u")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath(s("store.db"));
    auto backend = EmbeddedBackend::open(file);
    auto other = docstore::Store::open(file);  // another writer of the same file
    backend->store()->commit({docstore::Write::set(s("users/u"), Value(Value::Map{{s("role"), Value(s("student"))}})),
                              docstore::Write::set(s("attempts/e_u"), Value(Value::Map{{s("n"), Value(int64_t(0))}}))});

    std::vector<std::pair<Value, Value>> seen;  // (the profile's role, the attempt's "seen") per run
    const CommitGuard guard = [&](const CommitView& view) {
      const StoredDocument profile = view.read(s("users/u"));
      const StoredDocument attempt = view.read(s("attempts/e_u"));
      seen.emplace_back(profile.data.count(s("role")) ? profile.data.at(s("role")) : Value(),
                        attempt.data.count(s("seen")) ? attempt.data.at(s("seen")) : Value());
      if (seen.size() == 1)
        other->commit({docstore::Write::merge(s(c.changed), Value(Value::Map{{s("role"), Value(s("changed"))},
                                                                             {s("seen"), Value(s("changed"))}}))});
    };
    const std::vector<WriteSpec> writes = {
        {WriteOp::Update, s("attempts/e_u"), {{s("n"), Value(int64_t(1))}}, {}}};
    backend->commitReading(writes, guard, c.guardReads);

    ASSERT_EQ(seen.size(), 2u) << "the guard judged once: the change after the read ahead went unnoticed";
    const bool profileChanged = QString::fromLatin1(c.changed).startsWith(s("users/"));
    EXPECT_EQ(seen[1].first, profileChanged ? Value(s("changed")) : Value(s("student")));
    EXPECT_EQ(seen[1].second, profileChanged ? Value() : Value(s("changed")));
    const docstore::DocumentSnapshot attempt = backend->store()->get(s("attempts/e_u"));
    EXPECT_EQ(attempt.data.toMap().at(s("n")), Value(int64_t(1)));
  }
}

}  // namespace
}  // namespace zel::plugins
