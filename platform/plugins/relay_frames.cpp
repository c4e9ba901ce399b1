/*
 * Converts relay frames to and from the byte layout the header describes. encode writes the kind,
 * a big-endian 32-bit id, two length-prefixed UTF-8 texts and the raw payload. decode reverses it
 * and refuses short input or unknown kinds. The last two functions tell which channels the relay
 * carries.
 */
#include "platform/plugins/relay_frames.h"

#include "platform/base/channel_names.h"

namespace zel::plugins::relay {

namespace {

// Writes a 16-bit big-endian byte count and then the UTF-8 bytes, so "db" becomes 00 02 'd' 'b';
// text longer than 65535 bytes is cut to its first 65535.
void putU16Text(QByteArray& out, const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  const quint16 n = quint16(qMin<qsizetype>(utf8.size(), 0xffff));
  out.append(char(n >> 8)).append(char(n & 0xff));
  out.append(utf8.constData(), n);
}

// Returns false when either the prefix or the bytes it counts run past the end.
bool takeU16Text(const QByteArray& in, qsizetype& at, QString& text) {
  if (in.size() - at < 2) return false;
  const quint16 n = quint16((uchar(in[at]) << 8) | uchar(in[at + 1]));
  at += 2;
  if (in.size() - at < n) return false;
  text = QString::fromUtf8(in.constData() + at, n);
  at += n;
  return true;
}

}  // namespace

QByteArray encode(const Frame& f) {
  QByteArray out;
  out.reserve(9 + f.channel.size() + f.caller.size() + f.payload.size());
  out.append(char(f.kind));
  for (int shift = 24; shift >= 0; shift -= 8) out.append(char((f.id >> shift) & 0xff));
  putU16Text(out, f.channel);
  putU16Text(out, f.caller);
  out.append(f.payload);
  return out;
}

std::optional<Frame> decode(const QByteArray& in) {
  // Five bytes hold the kind and the id; takeU16Text checks the two texts' lengths.
  if (in.size() < 5) return std::nullopt;
  Frame f;
  const uint8_t kind = uint8_t(in[0]);
  // Accepts only kinds from Hello (1) through Welcome (6), which form one unbroken range.
  if (kind < uint8_t(Kind::Hello) || kind > uint8_t(Kind::Welcome)) return std::nullopt;
  f.kind = Kind(kind);
  f.id = (uint32_t(uchar(in[1])) << 24) | (uint32_t(uchar(in[2])) << 16) | (uint32_t(uchar(in[3])) << 8) | uchar(in[4]);
  qsizetype at = 5;
  if (!takeU16Text(in, at, f.channel) || !takeU16Text(in, at, f.caller)) return std::nullopt;
  // The payload is whatever follows and may be empty.
  f.payload = in.mid(at);
  return f;
}

QString streamParent(const QString& channel) {
  for (const char* events : {channels::kDatabaseEvents, channels::kAuthEvents}) {
    const QLatin1String parent(events);
    // "<events>/7" yields "<events>", but a bare "<events>" or "<events>/" does not, since at
    // least one character must follow the slash.
    if (channel.size() > parent.size() + 1 && channel.startsWith(parent) && channel[parent.size()] == QLatin1Char('/'))
      return parent;
  }
  return {};
}

bool isRelayedChannel(const QString& channel) {
  return channel == QLatin1String(channels::kDatabase) || channel == QLatin1String(channels::kDatabaseEvents) ||
         channel == QLatin1String(channels::kAuth) || channel == QLatin1String(channels::kAuthEvents) ||
         channel == QLatin1String(channels::kImages);
}

}  // namespace zel::plugins::relay
