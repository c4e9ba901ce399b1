#pragma once
// Applying one write to one document's data.
#include <optional>

#include "platform/base/value.h"
#include "platform/docstore/write.h"

namespace zel::docstore::mutate {

// Checks the write's path and data shape; throws CloudException("invalid-argument").
void check(const Write& write);

// The document's data after the write (nullopt: the document is gone). `old` is the current
// data (nullopt: missing); `now` replaces server-timestamp markers. Preconditions and
// "not-found" are the caller's business.
std::optional<Value> apply(const Write& write, const std::optional<Value>& old, Timestamp now);

// The list an array-union marker makes of `old` (null or not a list: an empty one): each of the
// marker's elements not yet in it, by document-database equality, is appended. An element that
// holds the server-time marker is an event of this commit: it is stamped with `now` and always
// added, so that two events written together stay two.
Value unionOf(const Value* old, const Value& marker, Timestamp now);

// The stored integer `old` (absent or null counts as 0) plus the increment marker's; anything
// else stored there, or a sum past 64 bits, is "invalid-argument".
Value incremented(const Value* old, const Value& marker);

// Whether apply needs the stored value of a top-level field that a write of `kind` gives
// `written`: a merged map, an array union and an increment build on it, anything else replaces it.
bool buildsOnStored(Write::Kind kind, const Value& written);

}  // namespace zel::docstore::mutate
