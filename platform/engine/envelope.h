#pragma once
// The shapes of the messages the method and event channels exchange, all codec-encoded maps:
//   call:  {"method": text, "args": value}
//   reply: {"ok": value} | {"error": {"code": text, "message": text}}
//   event: {"event": value} | {"error": {...}} | {"end": true}
#include <QByteArray>
#include <QString>

#include "platform/base/value.h"

namespace zel::engine::envelope {

QByteArray call(const QString& method, const Value& args);
// The method and arguments of a call; CloudException("invalid-argument") for anything else.
void openCall(const QByteArray& bytes, QString& method, Value& args);

// A success reply; a result the codec refuses becomes an "invalid-argument" error reply.
QByteArray ok(const Value& result);
QByteArray error(const QString& code, const QString& message);
// The result of a reply; throws the error it carries as CloudException, or
// CloudException("invalid-argument") when the bytes are no reply.
Value openReply(const QByteArray& bytes);

// An event; throws CloudException("invalid-argument") when the codec refuses the value.
QByteArray event(const Value& value);
QByteArray end();

struct Event {
  enum class Kind { Data, Error, End } kind = Kind::End;
  Value value;       // Data
  QString code;      // Error
  QString message;   // Error
};
// CloudException("invalid-argument") when the bytes are no event.
Event openEvent(const QByteArray& bytes);

}  // namespace zel::engine::envelope
