#pragma once
// The compact form documents are stored in. Decoding checks every length against the input,
// so a damaged row gives CloudException("data-loss"), never an over-read.
#include <QByteArray>
#include <QStringList>

#include "platform/base/value.h"

namespace zel::docstore::doc {

// `data` must be a map free of sentinels.
QByteArray encode(const Value& data);
Value decode(const char* bytes, size_t size);
// The same bytes as encode(data), copying the stored form of each top-level field that
// `rewritten` does not name from `old` (the stored form of the document before the write)
// instead of encoding it again. Fields outside `rewritten` must hold the same values in both.
QByteArray encodeReusing(const Value& data, const char* old, size_t oldSize, const Value::Map& rewritten);

// Only the named top-level fields of a stored document (those it has); the others are stepped
// over without being built. `fields` must be sorted and free of duplicates.
Value decodeFields(const char* bytes, size_t size, const QStringList& fields);
// The stored form of a document after a write that touched only the top-level fields named in
// `written`: each of those takes its value from `patched` (absent there: the field is gone),
// every other field keeps its stored bytes. The rest of the document is never decoded.
QByteArray encodePatched(const char* old, size_t oldSize, const Value::Map& patched, const QStringList& written);

}  // namespace zel::docstore::doc
