#include "service_fixture.h"

#include <algorithm>

#include "platform/base/key_value_store.h"
#include "platform/cloud/cloud_app.h"

namespace zel::test {

// ---- TracingBackend ---------------------------------------------------------------------------

plugins::StoredDocument TracingBackend::get(const QString& path) {
  reads.push_back(path);
  return inner_->get(path);
}

std::vector<plugins::StoredDocument> TracingBackend::query(const plugins::QuerySpec& q) {
  queries.push_back(q.collection);
  if (beforeQuery) beforeQuery(q.collection);
  return inner_->query(q);
}

Timestamp TracingBackend::commit(const std::vector<plugins::WriteSpec>& writes, const plugins::CommitGuard& guard) {
  commits.push_back(writes);
  if (beforeCommit) beforeCommit(commits.size());
  return inner_->commit(writes, guard);
}

std::vector<size_t> TracingBackend::commitSizes() const {
  std::vector<size_t> out;
  for (const auto& c : commits) {
    out.push_back(size_t(std::count_if(c.begin(), c.end(), [](const plugins::WriteSpec& w) {
      return w.op != plugins::WriteOp::Verify;
    })));
  }
  return out;
}

void TracingBackend::clear() {
  reads.clear();
  queries.clear();
  commits.clear();
}

// ---- ServiceFixture -----------------------------------------------------------------------------

void ServiceFixture::SetUp() {
  ASSERT_TRUE(dir.isValid());
  KeyValueStore::setInstancePath(dir.filePath(QStringLiteral("local/records.sqlite")));
  store = plugins::EmbeddedBackend::open(dir.filePath(QStringLiteral("store.db")));
  backend = std::make_shared<TracingBackend>(store);
  messenger = std::make_unique<engine::Messenger>();
  plugin = std::make_unique<plugins::DatabasePlugin>(messenger.get(), backend);
  cloud::CloudApp::useMessenger(messenger.get());
  seedAdmin();
  actAs(QString::fromLatin1(kAdmin));
}

void ServiceFixture::TearDown() {
  plugin.reset();
  messenger.reset();
  pump(10);
  backend.reset();
  store.reset();
  KeyValueStore::setInstancePath(QString());
}

void ServiceFixture::actAs(const QString& uid) { plugin->setCaller(uid); }

void ServiceFixture::seed(const QString& path, const Value::Map& data) { seedAll({{path, data}}); }

void ServiceFixture::seedAll(const std::vector<std::pair<QString, Value::Map>>& docs) {
  constexpr size_t kChunk = 400;
  for (size_t i = 0; i < docs.size(); i += kChunk) {
    std::vector<plugins::WriteSpec> writes;
    for (size_t j = i; j < std::min(docs.size(), i + kChunk); ++j)
      writes.push_back({plugins::WriteOp::Set, docs[j].first, docs[j].second, {}});
    store->commit(writes, {});
  }
}

void ServiceFixture::seedAdmin(const QString& uid) {
  seed(QStringLiteral("users/") + uid, {{"name", "Admin"}, {"role", "admin"}, {"isActive", true}});
}

void ServiceFixture::seedStudent(const QString& uid, const QString& name, const QString& rollNo) {
  Value::Map user{{"name", name}, {"role", "student"}, {"isActive", true}};
  if (!rollNo.isEmpty()) user["rollNo"] = Value(rollNo);
  seed(QStringLiteral("users/") + uid, user);
}

void ServiceFixture::seedExam(const QString& examId, int questions, const Value::Map& fields) {
  Value::Map exam{{"title", examId},       {"status", "published"},       {"priceInr", 0},
                  {"questionCount", questions}, {"durationMin", 30},     {"resultMode", "immediate"},
                  {"createdAt", Value(Timestamp{1700000000, 0})}};
  for (const auto& [k, v] : fields) exam[k] = v;
  std::vector<std::pair<QString, Value::Map>> docs{{QStringLiteral("exams/") + examId, exam}};
  const QString base = QStringLiteral("exams/") + examId;
  for (int i = 0; i < questions; ++i) {
    const QString id = QStringLiteral("q%1").arg(i);
    Value::List options;
    for (const char* o : {"a", "b", "c", "d"})
      options.push_back(Value(Value::Map{{"id", o}, {"text", QStringLiteral("option %1").arg(QLatin1String(o))}}));
    docs.push_back({base + QStringLiteral("/questions/") + id,
                    {{"order", i}, {"type", "mcq"}, {"text", QStringLiteral("Question %1").arg(i)}, {"marks", 1.0},
                     {"options", Value(std::move(options))}}});
    docs.push_back({base + QStringLiteral("/keys/") + id, {{"correct", Value::List{"a"}}}});
  }
  seedAll(docs);
}

Value ServiceFixture::stored(const QString& path) const {
  const plugins::StoredDocument d = store->get(path);
  return d.exists ? Value(d.data) : Value();
}

std::vector<QString> ServiceFixture::idsIn(const QString& collection) const {
  plugins::QuerySpec q;
  q.collection = collection;
  std::vector<QString> out;
  for (const auto& d : store->query(q)) out.push_back(d.id());
  std::sort(out.begin(), out.end());
  return out;
}

// ---- helpers --------------------------------------------------------------------------------------

QString refusalOf(QCoro::Task<> task) {
  try {
    await(std::move(task));
  } catch (const AppException& e) {
    return e.sentence();
  }
  return {};
}

QString cloudCodeOf(QCoro::Task<> task) {
  try {
    await(std::move(task));
  } catch (const CloudException& e) {
    return e.code();
  }
  return {};
}

}  // namespace zel::test
