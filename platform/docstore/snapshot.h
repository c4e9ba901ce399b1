#pragma once
// What reads and listeners hand out: the state of one document or of one query's result.
#include <QString>
#include <vector>

#include "platform/base/value.h"

namespace zel::docstore {

struct DocumentSnapshot {
  QString path;  // "collection/doc/…"
  QString id;    // last segment of path
  bool exists = false;
  // A map Value; an empty map when the document does not exist.
  Value data = Value(Value::Map{});
  // Both zero when the document does not exist. updateTime is the document's version: it is
  // strictly increasing across all commits of one store file, in every process.
  Timestamp createTime;
  Timestamp updateTime;

  const Value& operator[](const QString& key) const { return data[key]; }
};

struct QuerySnapshot {
  QString collection;
  std::vector<DocumentSnapshot> docs;  // in the query's order; every one exists
  bool empty() const { return docs.empty(); }
  size_t size() const { return docs.size(); }
};

}  // namespace zel::docstore
