/*
 * Builds and parses the codec-encoded maps that method and event channels exchange. Writers (call,
 * ok, error, event, end) wrap a value in a one- or two-key map and encode it; readers (openCall,
 * openReply, openEvent) decode the bytes, check their shape and throw
 * CloudException("invalid-argument") through malformed when it does not match. Error entries are
 * built by errorValue and read back by openError, so both sides agree on the {"code", "message"}
 * shape.
 */
#include "platform/engine/envelope.h"

#include "platform/base/codec.h"
#include "platform/base/errors.h"

namespace zel::engine::envelope {

namespace {

[[noreturn]] void malformed(const QString& what) {
  throw CloudException(QStringLiteral("invalid-argument"), what);
}

Value errorValue(const QString& code, const QString& message) {
  return Value(Value::Map{{QStringLiteral("code"), Value(code)}, {QStringLiteral("message"), Value(message)}});
}

// The code and message of an error entry; both must be texts, the code non-empty.
void openError(const Value& error, QString& code, QString& message) {
  // A null message is accepted as well as a text, but the code must be a non-empty text.
  if (!error.isMap() || !error["code"].isString() || error["code"].toString().isEmpty() ||
      !(error["message"].isString() || error["message"].isNull()))
    malformed(QStringLiteral("The error carries no code."));
  code = error["code"].toString();
  message = error["message"].toString();
}

// Decodes the map every envelope is.
Value::Map openMap(const QByteArray& bytes, const char* what) {
  const Value v = codec::decode(bytes);
  if (!v.isMap()) malformed(QStringLiteral("The %1 is not a map.").arg(QLatin1String(what)));
  return v.toMap();
}

}  // namespace

QByteArray call(const QString& method, const Value& args) {
  return codec::encode(Value(Value::Map{{QStringLiteral("method"), Value(method)}, {QStringLiteral("args"), args}}));
}

void openCall(const QByteArray& bytes, QString& method, Value& args) {
  // Keys other than "method" and "args" are ignored here, unlike replies and events, which must
  // have exactly one key.
  const Value::Map m = openMap(bytes, "call");
  auto it = m.find(QStringLiteral("method"));
  if (it == m.end() || !it->second.isString() || it->second.toString().isEmpty())
    malformed(QStringLiteral("The call names no method."));
  method = it->second.toString();
  auto a = m.find(QStringLiteral("args"));
  // A missing "args" gives a default Value rather than an error.
  args = a == m.end() ? Value() : a->second;
}

QByteArray ok(const Value& result) {
  // The codec may refuse the result; the caller then still gets a valid reply, namely an error
  // reply carrying the codec's code and message.
  try {
    return codec::encode(Value(Value::Map{{QStringLiteral("ok"), result}}));
  } catch (const CloudException& e) {
    return error(e.code(), e.message());
  }
}

QByteArray error(const QString& code, const QString& message) {
  return codec::encode(Value(Value::Map{{QStringLiteral("error"), errorValue(code, message)}}));
}

Value openReply(const QByteArray& bytes) {
  const Value::Map m = openMap(bytes, "reply");
  // A map with both "ok" and "error", or any extra key, fails both checks and falls through to
  // malformed.
  if (m.size() == 1 && m.begin()->first == QLatin1String("ok")) return m.begin()->second;
  if (m.size() == 1 && m.begin()->first == QLatin1String("error")) {
    QString code, message;
    openError(m.begin()->second, code, message);
    throw CloudException(code, message);
  }
  // malformed is [[noreturn]], so no return value is needed after it.
  malformed(QStringLiteral("The reply is neither a result nor an error."));
}

QByteArray event(const Value& value) { return codec::encode(Value(Value::Map{{QStringLiteral("event"), value}})); }

QByteArray end() { return codec::encode(Value(Value::Map{{QStringLiteral("end"), Value(true)}})); }

Event openEvent(const QByteArray& bytes) {
  const Value::Map m = openMap(bytes, "event");
  Event e;
  if (m.size() == 1) {
    const auto& [key, value] = *m.begin();
    if (key == QLatin1String("event")) {
      e.kind = Event::Kind::Data;
      e.value = value;
      return e;
    }
    if (key == QLatin1String("error")) {
      e.kind = Event::Kind::Error;
      openError(value, e.code, e.message);
      return e;
    }
    // {"end": false} or a non-boolean end is not an end and is rejected as malformed.
    if (key == QLatin1String("end") && value.isBool() && value.toBool()) {
      e.kind = Event::Kind::End;
      return e;
    }
  }
  malformed(QStringLiteral("The message is neither an event, an error nor an end."));
}

}  // namespace zel::engine::envelope
