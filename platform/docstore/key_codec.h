#pragma once
// Order-preserving byte keys for index entries: for any two values, comparing their keys
// with memcmp (shorter first on a common prefix) gives the order of Value::compare, and equal
// values (5 and 5.0 included) give identical keys. Keys of several values concatenate into a
// key of the tuple.
#include <QByteArray>

#include "platform/base/value.h"

namespace zel::docstore::keys {

// Throws CloudException("invalid-argument") for sentinels.
void append(QByteArray& out, const Value& value);

// A byte greater than the first byte of any encoded value: prefix + kAfterAll bounds the
// keys that extend prefix.
inline constexpr char kAfterAll = char(0xFF);

}  // namespace zel::docstore::keys
