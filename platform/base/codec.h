#pragma once
// The binary format of channel messages: self-describing, led by a version byte, carrying one
// Value. Decoding treats its input as untrusted: truncated, oversized or malformed bytes give
// CloudException("invalid-argument"), never a crash or an over-read.
#include <QByteArray>
#include <QByteArrayView>

#include "platform/base/value.h"

namespace zel::codec {

inline constexpr uint8_t kVersion = 1;
// Deepest nesting of lists and maps accepted (and produced) by the codec.
inline constexpr int kMaxDepth = 128;
// Largest message accepted by decode.
inline constexpr qsizetype kMaxMessageBytes = 256 * 1024 * 1024;

QByteArray encode(const Value& value);
Value decode(QByteArrayView bytes);

}  // namespace zel::codec
