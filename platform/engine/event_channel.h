#pragma once
// Streams of Values over a messenger: each listen on the app side opens one stream on the
// host side, with its own arguments, until either side ends it.
#include <QString>
#include <functional>

#include "platform/base/stream.h"
#include "platform/base/value.h"
#include "platform/engine/messenger.h"

namespace zel::engine {

class EventChannel {
 public:
  EventChannel(Messenger* messenger, QString name);
  const QString& name() const { return name_; }

  // App side. Listening sends "listen" with args; cancelling sends "cancel". Errors from the
  // host (or "channel-error" when nothing serves the channel) end the stream as CloudException.
  Stream<Value> receiveStream(const Value& args = {}) const;

  // Host side: what one listen may send back. Safe from any thread; nothing is sent after
  // endOfStream, error or the app's cancel.
  class EventSink {
   public:
    virtual ~EventSink() = default;
    virtual void success(const Value& event) = 0;
    // An event already encoded with envelope::event: one encoding serves every sink that sends
    // the same event.
    virtual void successEncoded(const QByteArray& bytes) = 0;
    virtual void error(const QString& code, const QString& message) = 0;
    virtual void endOfStream() = 0;
  };
  // onListen starts one stream and returns the clean-up run when the app cancels it (or when it
  // ends). Refusing a listen: call sink->error and return an empty function. Both run on the
  // thread that set the handler (the messenger's): a stream ended by its sink from another
  // thread is cleaned up there too.
  using ListenHandler =
      std::function<std::function<void()>(const Value& args, std::shared_ptr<EventSink> sink)>;
  void setStreamHandler(ListenHandler onListen) const;

 private:
  Messenger* messenger_;
  QString name_;
};

}  // namespace zel::engine
