/*
 * Turns the channel's untrusted call arguments into QuerySpec and WriteSpec values, and stored
 * documents back into Value maps. Every check throws through bad(), so the first problem found
 * ends the decode with an "invalid-argument" CloudException carrying a readable reason. A path is
 * split on "/", each segment is checked by checkSegment, and the segment count's parity then tells
 * a document from a collection. Writes are decoded one at a time by decodeWrite, which walks their
 * data with checkData. One SeenContents per write lets a map already checked at a depth be
 * skipped, and decodeWrites spreads long lists over parallelFor.
 */
#include "platform/plugins/database_protocol.h"

#include <QStringList>
#include <algorithm>

#include "platform/base/parallel.h"
#include "platform/base/repeated_values.h"

namespace zel::plugins::protocol {

namespace {

// Both limits count UTF-8 bytes, not QString's UTF-16 units: a path of 600 three-byte characters
// is 1800 bytes and is refused.
constexpr int kMaxPathBytes = 1500;
constexpr int kMaxFieldNameBytes = 1500;

// Marked noreturn so that callers such as opOf can end on it without returning a value.
[[noreturn]] void bad(const QString& why) { throw CloudException(QStringLiteral("invalid-argument"), why); }

QString s(const char* text) { return QString::fromLatin1(text); }

// Checks one segment of a path that has already been split; the whole path is passed only for the
// message.
void checkSegment(const QString& path, const QString& seg) {
  if (seg.isEmpty()) bad(QStringLiteral("Path \"%1\" has an empty segment.").arg(path));
  if (seg == QLatin1String(".") || seg == QLatin1String(".."))
    bad(QStringLiteral("Path \"%1\" may not contain \".\" or \"..\".").arg(path));
  // The size test keeps "__" and "___" ordinary names, while "____" or "__x__" is reserved.
  if (seg.size() >= 4 && seg.startsWith(QLatin1String("__")) && seg.endsWith(QLatin1String("__")))
    bad(QStringLiteral("Path \"%1\" uses a reserved name.").arg(path));
  for (QChar ch : seg) {
    const ushort u = ch.unicode();
    // Works on UTF-16 units: C0 controls, DEL and the backslash are refused, and every unit from
    // 0x80 up passes.
    if (u < 0x20 || u == 0x7f || ch == QLatin1Char('\\'))
      bad(QStringLiteral("Path \"%1\" holds a character that is not allowed.").arg(path.toHtmlEscaped()));
  }
}

QStringList checkPath(const QString& path) {
  if (path.isEmpty()) bad(QStringLiteral("The path is empty."));
  if (path.toUtf8().size() > kMaxPathBytes) bad(QStringLiteral("The path is too long."));
  // Splitting keeps empty parts, so a leading, trailing or doubled slash shows up as an empty
  // segment; "a//b" gives "a", "" and "b".
  const QStringList segs = path.split(QLatin1Char('/'));
  for (const auto& seg : segs) checkSegment(path, seg);
  return segs;
}

void checkFieldName(const QString& key) {
  if (key.isEmpty()) bad(QStringLiteral("A field name is empty."));
  // A UTF-16 unit takes at most three UTF-8 bytes: most names need no conversion to tell.
  if (key.size() * 3 > kMaxFieldNameBytes && key.toUtf8().size() > kMaxFieldNameBytes)
    bad(QStringLiteral("A field name is too long."));
}

// Sentinels stand only where a field's value goes: never inside a list, and a field deletion
// only in a merge or update. `seen`: the maps this write's check already passed at their depth.
void checkData(const Value::Map& data, WriteOp op, int depth, SeenContents& seen) {
  // Each key is a field name at this depth; nested maps recurse with depth + 1, so depth 0 is the
  // write's top level.
  for (const auto& [key, v] : data) {
    checkFieldName(key);
    switch (v.type()) {
      case Value::Type::Delete:
        if (op != WriteOp::Merge && op != WriteOp::Update)
          bad(QStringLiteral("A field deletion is only allowed in a merge or an update."));
        if (depth > 0) bad(QStringLiteral("A field deletion must be a top-level field of the write."));
        break;
      case Value::Type::ArrayUnion:
        // Elements of an array union are checked only for being sentinels; maps inside it are not
        // walked.
        for (const auto& e : v.toList()) {
          if (e.isSentinel()) bad(QStringLiteral("An array union may not hold special values."));
        }
        break;
      case Value::Type::Map:
        // A map already passed at this depth is skipped. It is noted only after its own check
        // returns, so a map whose check throws is never marked.
        if (seen.seen(v, uint32_t(depth + 1))) break;
        checkData(v.toMap(), op, depth + 1, seen);
        seen.note(v, uint32_t(depth + 1));
        break;
      case Value::Type::List:
        // A list only refuses sentinels among its direct elements; maps inside a list are not
        // walked.
        for (const auto& e : v.toList()) {
          if (e.isSentinel()) bad(QStringLiteral("A list may not hold special values."));
        }
        break;
      default: break;
    }
  }
}

// Matching is exact and case-sensitive, so "Set" is an unknown write.
WriteOp opOf(const QString& name) {
  if (name == QLatin1String("set")) return WriteOp::Set;
  if (name == QLatin1String("merge")) return WriteOp::Merge;
  if (name == QLatin1String("update")) return WriteOp::Update;
  if (name == QLatin1String("delete")) return WriteOp::Delete;
  if (name == QLatin1String("verify")) return WriteOp::Verify;
  bad(QStringLiteral("Unknown write \"%1\".").arg(name));
}

}  // namespace

void checkDocumentPath(const QString& path) {
  // An even number of segments means a document: "classes/c1" (2) passes, "classes" (1) does not.
  if (checkPath(path).size() % 2 != 0) bad(QStringLiteral("\"%1\" is not a document path.").arg(path));
}

void checkCollectionPath(const QString& path) {
  if (checkPath(path).size() % 2 != 1) bad(QStringLiteral("\"%1\" is not a collection path.").arg(path));
}

// A call with null arguments reads as a static empty map, so the returned reference outlives the
// call. Otherwise the reference points into args, which must stay alive while it is used.
const Value::Map& argsMap(const Value& args) {
  static const Value::Map empty;
  if (args.isNull()) return empty;
  if (!args.isMap()) bad(QStringLiteral("The arguments must be a map."));
  return args.toMap();
}

QString requireText(const Value::Map& args, const char* key) {
  // A key that is present with another type fails the same way as a missing one.
  auto it = args.find(s(key));
  if (it == args.end() || !it->second.isString()) bad(QStringLiteral("\"%1\" must be text.").arg(s(key)));
  return it->second.toString();
}

const Value::Map& requireMap(const Value::Map& args, const char* key) {
  auto it = args.find(s(key));
  if (it == args.end() || !it->second.isMap()) bad(QStringLiteral("\"%1\" must be a map.").arg(s(key)));
  return it->second.toMap();
}

// Every optional key treats an explicit null like an absent key; any other wrong type throws.
QuerySpec decodeQuery(const Value& value) {
  if (!value.isMap()) bad(QStringLiteral("\"query\" must be a map."));
  const Value::Map& m = value.toMap();
  QuerySpec q;
  q.collection = requireText(m, "collection");
  checkCollectionPath(q.collection);
  if (auto it = m.find(s("filters")); it != m.end() && !it->second.isNull()) {
    if (!it->second.isList()) bad(QStringLiteral("\"filters\" must be a list."));
    for (const auto& f : it->second.toList()) {
      if (!f.isMap()) bad(QStringLiteral("Each filter must be a map."));
      QueryFilter filter;
      filter.field = requireText(f.toMap(), "field");
      checkFieldName(filter.field);
      // A filter value may be any Value except a sentinel; only a missing value is refused.
      if (!f.contains(s("value"))) bad(QStringLiteral("A filter needs a value."));
      filter.value = f[s("value")];
      if (filter.value.isSentinel()) bad(QStringLiteral("A filter cannot compare with a special value."));
      q.filters.push_back(std::move(filter));
    }
  }
  if (auto it = m.find(s("orderBy")); it != m.end() && !it->second.isNull()) {
    if (!it->second.isString()) bad(QStringLiteral("\"orderBy\" must be text."));
    q.orderBy = it->second.toString();
    checkFieldName(q.orderBy);
  }
  if (auto it = m.find(s("descending")); it != m.end() && !it->second.isNull()) {
    if (!it->second.isBool()) bad(QStringLiteral("\"descending\" must be a flag."));
    q.descending = it->second.toBool();
  }
  if (auto it = m.find(s("orderByDocumentId")); it != m.end() && !it->second.isNull()) {
    if (!it->second.isBool()) bad(QStringLiteral("\"orderByDocumentId\" must be a flag."));
    q.orderByDocumentId = it->second.toBool();
  }
  if (auto it = m.find(s("startAfter")); it != m.end() && !it->second.isNull()) {
    if (!it->second.isString()) bad(QStringLiteral("\"startAfter\" must be a document id."));
    const QString id = it->second.toString();
    // The id is checked by building collection/id and requiring a document path. An id holding
    // "/", such as "a/b", adds two segments, the parity turns odd, and the id is refused.
    checkDocumentPath(q.collection + QLatin1Char('/') + id);
    q.startAfterId = id;
  }
  if (auto it = m.find(s("limit")); it != m.end() && !it->second.isNull()) {
    // A limit of 0 is refused rather than read as no limit.
    if (!it->second.isInt() || it->second.toInt() <= 0) bad(QStringLiteral("\"limit\" must be a positive integer."));
    q.limit = it->second.toInt();
  }
  if (auto it = m.find(s("select")); it != m.end() && !it->second.isNull()) {
    if (!it->second.isList()) bad(QStringLiteral("\"select\" must be a list of field names."));
    QStringList fields;
    for (const auto& f : it->second.toList()) {
      if (!f.isString()) bad(QStringLiteral("\"select\" must be a list of field names."));
      checkFieldName(f.toString());
      fields << f.toString();
    }
    q.select = std::move(fields);
  }
  // Checked last, so a query with both orderBy and orderByDocumentId fails here only after all its
  // other keys have passed.
  if (q.orderByDocumentId && !q.orderBy.isEmpty())
    bad(QStringLiteral("A query orders either by a field or by document id."));
  return q;
}

namespace {

// Only set, merge and update take data; a delete or verify may leave "data" out or null.
WriteSpec decodeWrite(const Value& w) {
  if (!w.isMap()) bad(QStringLiteral("Each write must be a map."));
  const Value::Map& m = w.toMap();
  WriteSpec spec;
  spec.op = opOf(requireText(m, "op"));
  spec.path = requireText(m, "path");
  checkDocumentPath(spec.path);
  if (spec.op == WriteOp::Set || spec.op == WriteOp::Merge || spec.op == WriteOp::Update) {
    spec.data = requireMap(m, "data");
    SeenContents seen;
    checkData(spec.data, spec.op, 0, seen);
  } else if (auto it = m.find(s("data")); it != m.end() && !it->second.isNull()) {
    bad(QStringLiteral("A delete or verify carries no data."));
  }
  // As in decodeQuery, a null precondition counts as absent; if both are given, the write is
  // refused.
  const bool hasExists = m.count(s("exists")) && !m.at(s("exists")).isNull();
  const bool hasTime = m.count(s("updateTime")) && !m.at(s("updateTime")).isNull();
  if (hasExists && hasTime) bad(QStringLiteral("A write has at most one precondition."));
  if (hasExists) {
    const Value& e = m.at(s("exists"));
    // exists: true is refused, because the only exists precondition is "must not exist".
    if (!e.isBool() || e.toBool()) bad(QStringLiteral("\"exists\" may only be false."));
    spec.precondition.kind = Precondition::Kind::MustNotExist;
  } else if (hasTime) {
    const Value& t = m.at(s("updateTime"));
    if (!t.isTimestamp()) bad(QStringLiteral("\"updateTime\" must be a timestamp."));
    spec.precondition.kind = Precondition::Kind::UpdateTimeEquals;
    spec.precondition.updateTime = t.toTimestamp();
  }
  // A verify without exists: false or updateTime would check nothing, so it is refused.
  if (spec.op == WriteOp::Verify && spec.precondition.kind == Precondition::Kind::None)
    bad(QStringLiteral("A verify needs a precondition."));
  return spec;
}

// Fewer writes than this are decoded on the calling thread alone.
constexpr size_t kSpreadWrites = 32;

}  // namespace

std::vector<WriteSpec> decodeWrites(const Value& value, int maxWrites) {
  if (!value.isList()) bad(QStringLiteral("\"writes\" must be a list."));
  const Value::List& list = value.toList();
  // Checks of documents read (a transaction's) come on top of its writes.
  if (static_cast<int64_t>(list.size()) > 2 * int64_t(maxWrites))
    bad(QStringLiteral("A commit holds at most %1 writes.").arg(maxWrites));
  // Each write is decoded and checked on its own: a batch of a few hundred grades (a hundred
  // per-question entries each) is checked on all cores instead of holding the database thread.
  // A malformed batch fails with the error of its first malformed write, as one after the
  // other would.
  std::vector<WriteSpec> out(list.size());
  // Each index writes only its own slot of out, which is why out is sized before decoding starts.
  if (list.size() >= kSpreadWrites)
    parallelFor(list.size(), [&](size_t i) { out[i] = decodeWrite(list[i]); });
  else
    for (size_t i = 0; i < list.size(); ++i) out[i] = decodeWrite(list[i]);
  // Only non-verify entries count toward maxWrites. With maxWrites 400, a list of 800 passes the
  // first cap; 400 writes plus 400 verifies pass, but 401 writes plus 399 verifies fail here.
  const auto writes = std::count_if(out.begin(), out.end(), [](const WriteSpec& w) { return w.op != WriteOp::Verify; });
  if (writes > maxWrites) bad(QStringLiteral("A commit holds at most %1 writes.").arg(maxWrites));
  return out;
}

// A missing document carries only path and exists: false; data and both times are set only when it
// exists.
Value encodeDocument(const StoredDocument& doc) {
  Value::Map m;
  m[s("path")] = Value(doc.path);
  m[s("exists")] = Value(doc.exists);
  if (doc.exists) {
    m[s("data")] = Value(doc.data);
    m[s("createTime")] = Value(doc.createTime);
    m[s("updateTime")] = Value(doc.updateTime);
  }
  return Value(std::move(m));
}

// Wraps the list as {docs: [...]}, the shape of query results and of query listen events.
Value encodeDocuments(const std::vector<StoredDocument>& docs) {
  Value::List list;
  list.reserve(docs.size());
  for (const auto& d : docs) list.push_back(encodeDocument(d));
  Value::Map m;
  m[s("docs")] = Value(std::move(list));
  return Value(std::move(m));
}

}  // namespace zel::plugins::protocol
