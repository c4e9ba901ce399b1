#include "platform/plugins/database_backend.h"

namespace zel::plugins {

QString StoredDocument::id() const { return path.section(QLatin1Char('/'), -1); }

const Value& StoredDocument::field(const QString& key) const {
  static const Value none;
  if (!exists) return none;
  auto it = data.find(key);
  return it == data.end() ? none : it->second;
}

}  // namespace zel::plugins
