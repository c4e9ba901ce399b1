#pragma once
// Queries over one collection and the composite indexes that keep them fast.
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

#include "platform/base/value.h"

namespace zel::docstore {

enum class Direction { Ascending, Descending };

// Pseudo field naming the document id, for ordering (ties of any other ordering are broken
// by document id in the same direction).
inline const QString kDocumentIdField = QStringLiteral("__name__");

struct Filter {
  QString field;  // a top-level key, taken literally (no dotted paths)
  Value value;    // matched with document-database equality: 5 == 5.0
};

struct OrderBy {
  QString field;  // a top-level key, or kDocumentIdField
  Direction direction = Direction::Ascending;
};

// Equality filters (all must hold), at most one ordering, an optional start-after cursor and
// an optional limit. Without an ordering, results come in ascending document-id order.
// Ordering on a field leaves out documents that lack it. Ids order by their UTF-8 bytes,
// values by Value::compare.
struct Query {
  QString collection;  // collection path, e.g. "attempts" or "exams/E1/questions"
  std::vector<Filter> filters;
  std::optional<OrderBy> orderBy;
  // Id of a document of this collection: results start after its position in the ordering.
  // With a field ordering the position is that document's current value and id; a cursor
  // document that no longer exists (or lacks the field) is an "invalid-argument" error.
  std::optional<QString> startAfter;
  std::optional<int> limit;  // >= 1
  // When set, the results hold only these top-level fields (those a document has).
  std::optional<QStringList> fields;

  static Query of(QString collection) {
    Query q;
    q.collection = std::move(collection);
    return q;
  }
  Query& where(QString field, Value value) {
    filters.push_back({std::move(field), std::move(value)});
    return *this;
  }
  Query& order(QString field, Direction dir = Direction::Ascending) {
    orderBy = OrderBy{std::move(field), dir};
    return *this;
  }
  Query& orderByDocumentId(Direction dir = Direction::Ascending) { return order(kDocumentIdField, dir); }
  Query& after(QString documentId) {
    startAfter = std::move(documentId);
    return *this;
  }
  Query& take(int n) {
    limit = n;
    return *this;
  }
  Query& select(QStringList names) {
    fields = std::move(names);
    return *this;
  }
};

// A composite index over every collection whose last path segment is `collectionId`
// ("questions" covers exams/*/questions). `fields` lists the equality fields first (in any
// order) and then, optionally, the ordering field. A query is served from an index whose
// fields are exactly its equality fields (+ its ordering field); other queries still give the
// right answer by scanning their collection, only slower.
struct IndexSpec {
  QString collectionId;
  QStringList fields;
  friend bool operator==(const IndexSpec&, const IndexSpec&) = default;
};

// The indexes the app's own queries need (list, count and sum shapes over "exams",
// "questions", "attempts", "orders", "users" and "sessions").
std::vector<IndexSpec> defaultIndexes();

}  // namespace zel::docstore
