#pragma once
// Decoding and encoding of the document-database channel's arguments (see database_plugin.h).
// Everything arriving here is untrusted: each decoder checks every type and path and throws
// CloudException("invalid-argument") with a plain explanation.
#include <QString>
#include <vector>

#include "platform/base/value.h"
#include "platform/plugins/database_backend.h"

namespace zel::plugins::protocol {

// Shape checks every backend gets before its own: non-empty segments, no "." or "..", no
// control characters or backslashes, no reserved __name__ segments, bounded length, and the
// right parity (documents have an even number of segments, collections an odd one).
void checkDocumentPath(const QString& path);
void checkCollectionPath(const QString& path);

// The map argument of a call (null arguments read as an empty map).
const Value::Map& argsMap(const Value& args);
// args[key] must be text / map / list; throws naming the key otherwise.
QString requireText(const Value::Map& args, const char* key);
const Value::Map& requireMap(const Value::Map& args, const char* key);

QuerySpec decodeQuery(const Value& value);
// At most maxWrites writes, besides as many "verify" checks.
std::vector<WriteSpec> decodeWrites(const Value& value, int maxWrites);

Value encodeDocument(const StoredDocument& doc);
Value encodeDocuments(const std::vector<StoredDocument>& docs);

}  // namespace zel::plugins::protocol
