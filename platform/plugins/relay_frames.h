#pragma once
// The frames an app's relay and zelvano-server exchange, one per binary WebSocket message. They
// carry the channel messages of the database and authentication plug-ins unchanged (the codec
// bytes the app sent or the plug-in answered), with what the crossing adds: a call number to
// match a reply, the caller the app had when it made a call, and the sign-in token.
//
//   byte 0        kind
//   bytes 1..4    call number (big-endian; 0 where the kind has none)
//   u16 + UTF-8   channel (empty where the kind has none)
//   u16 + UTF-8   caller uid of a call ("" = signed out; empty for other kinds)
//   rest          payload
//
//   Hello   app → server   first frame of a connection; payload: the sign-in token or nothing
//   Call    app → server   a message on `channel`, as the app sent it to its plug-in
//   Reply   server → app   the plug-in's answer to call `id`
//   Push    server → app   a message the plug-in sent on `channel` (a listen's event)
//   Session server → app   the connection's new sign-in token; empty: the sign-in ended
//   Welcome server → app   answer to Hello; caller: who the connection is signed in as
//
// decode() refuses anything else (unknown kind, lengths past the end): a peer that sends such
// bytes is broken or hostile, and the connection is closed.
#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>

namespace zel::plugins::relay {

enum class Kind : uint8_t { Hello = 1, Call = 2, Reply = 3, Push = 4, Session = 5, Welcome = 6 };

struct Frame {
  Kind kind = Kind::Call;
  uint32_t id = 0;
  QString channel;
  QString caller;
  QByteArray payload;
};

QByteArray encode(const Frame& frame);
std::optional<Frame> decode(const QByteArray& bytes);

// The channels a relay carries: the method channels (database, authentication, images) and the
// streams of the two event channels ("<events channel>/<stream id>").
bool isRelayedChannel(const QString& channel);
// The event channel a stream channel belongs to; empty when channel is no relayed stream.
QString streamParent(const QString& channel);

}  // namespace zel::plugins::relay
