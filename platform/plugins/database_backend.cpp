/*
 * Small helpers on stored documents: the id as the path's last segment, a field lookup that
 * returns a shared null Value for a missing field or document, and trimming documents to selected
 * fields.
 */
#include "platform/plugins/database_backend.h"

namespace zel::plugins {

QString StoredDocument::id() const { return path.section(QLatin1Char('/'), -1); }

const Value& StoredDocument::field(const QString& key) const {
  static const Value none;
  if (!exists) return none;
  auto it = data.find(key);
  return it == data.end() ? none : it->second;
}

void keepOnly(std::vector<StoredDocument>& docs, const std::optional<QStringList>& select) {
  if (!select) return;
  for (auto& d : docs) {
    for (auto it = d.data.begin(); it != d.data.end();) {
      if (select->contains(it->first))
        ++it;
      else
        it = d.data.erase(it);
    }
  }
}

}  // namespace zel::plugins
