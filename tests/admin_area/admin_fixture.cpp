#include "admin_fixture.h"

namespace zel::test {

void AdminFixture::SetUp() {
  open({.keyValueStore = true, .container = true, .appContainer = true});
  seed(QStringLiteral("users/") + QLatin1String(kAdmin), {{"name", "Admin"}, {"role", "admin"}, {"isActive", true}});
  actAs(QString::fromLatin1(kAdmin));
}

Value::Map AdminFixture::examDoc(const QString& title, int n, const Value::Map& fields) {
  Value::Map exam{{"title", title},         {"status", "draft"},      {"priceInr", 0},
                  {"questionCount", 0},      {"durationMin", 30},      {"totalMarks", 100},
                  {"resultMode", "immediate"}, {"createdAt", Value(at(n))}};
  for (const auto& [k, v] : fields) exam[k] = v;
  return exam;
}

}  // namespace zel::test
