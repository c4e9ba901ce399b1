#pragma once
// The compact form documents are stored in. Decoding checks every length against the input,
// so a damaged row gives CloudException("data-loss"), never an over-read.
#include <QByteArray>

#include "platform/base/value.h"

namespace zel::docstore::doc {

// `data` must be a map free of sentinels.
QByteArray encode(const Value& data);
Value decode(const char* bytes, size_t size);

}  // namespace zel::docstore::doc
