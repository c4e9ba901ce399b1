// Feeds arbitrary bytes to the channel decoder. Whatever the input, decoding either throws
// CloudException("invalid-argument") or yields a value; and since the format is canonical, a
// decoded value encodes back to exactly the input and decodes to an identical value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/base/codec.h"
#include "platform/base/errors.h"

namespace {

[[noreturn]] void failure(const char* what) {
  std::fprintf(stderr, "codec_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArrayView input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  zel::Value value;
  try {
    value = zel::codec::decode(input);
  } catch (const zel::CloudException& e) {
    if (e.code() != QLatin1String("invalid-argument")) failure("decode failed with an unexpected code");
    return 0;
  }
  QByteArray again;
  try {
    again = zel::codec::encode(value);
  } catch (const zel::CloudException&) {
    failure("a decoded value does not encode");
  }
  if (QByteArrayView(again) != input) failure("encode(decode(x)) differs from x");
  zel::Value twice;
  try {
    twice = zel::codec::decode(again);
  } catch (const zel::CloudException&) {
    failure("decode(encode(decode(x))) throws");
  }
  if (!twice.identical(value)) failure("decode(encode(decode(x))) differs from decode(x)");
  return 0;
}
