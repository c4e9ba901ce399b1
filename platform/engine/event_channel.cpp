/*
 * Streams Values between the app side and the host side of a named channel, on top of
 * MethodChannel. The app side (receiveStream) installs a handler on "name/id" and sends "listen"
 * with that id; the host side (setStreamHandler) answers "listen" by creating a Sink that sends
 * event envelopes to "name/id", and "cancel" by stopping that sink. HostStreams records each open
 * stream's sink and clean-up by id, and the clean-up runs once, on the home thread, whichever way
 * the stream ends.
 */
#include "platform/engine/event_channel.h"

#include <QDebug>
#include <QPointer>
#include <atomic>
#include <map>
#include <mutex>

#include "platform/engine/envelope.h"
#include "platform/engine/method_channel.h"

namespace zel::engine {

namespace {

const QString kListen = QStringLiteral("listen");
const QString kCancel = QStringLiteral("cancel");

QString nextStreamId() {
  // Ids come from one process-wide atomic counter, so they start at "1" and never repeat among the
  // streams of any channel.
  static std::atomic<uint64_t> counter{0};
  return QString::number(++counter);
}

// For example channel "clock" and id "3" give the stream channel "clock/3".
QString streamChannel(const QString& name, const QString& id) { return name + QLatin1Char('/') + id; }

// Clean-ups run from destructors and posted tasks, so their exceptions are logged and swallowed
// rather than allowed to escape.
void runCleanup(const std::function<void()>& cleanup) {
  if (!cleanup) return;
  try {
    cleanup();
  } catch (const std::exception& e) {
    qWarning().noquote() << "stream clean-up threw:" << e.what();
  } catch (...) {
    qWarning().noquote() << "stream clean-up threw";
  }
}

// Host side of one listen. Sends go through the messenger's thread-safe sender, under a lock so
// that events from several threads keep one order and nothing follows the end.
class Sink : public EventChannel::EventSink {
 public:
  Sink(Messenger::SendFunction send, QString channel, std::function<void(Sink*)> onEnded)
      : send_(std::move(send)), channel_(std::move(channel)), onEnded_(std::move(onEnded)) {}

  void success(const Value& event) override {
    QByteArray bytes;
    try {
      bytes = envelope::event(event);
    } catch (const CloudException& e) {
      error(e.code(), e.message());
      return;
    }
    successEncoded(bytes);
  }
  void successEncoded(const QByteArray& bytes) override {
    std::lock_guard lock(m_);
    if (ended_) return;
    send_(channel_, bytes, {});
  }
  void error(const QString& code, const QString& message) override { finish(envelope::error(code, message)); }
  void endOfStream() override { finish(envelope::end()); }

  // The app cancelled: nothing more is sent.
  void stop() {
    std::lock_guard lock(m_);
    ended_ = true;
  }

 private:
  // The last message is sent under the lock so that no event can follow it; onEnded runs after the
  // lock is released.
  void finish(const QByteArray& last) {
    {
      std::lock_guard lock(m_);
      if (ended_) return;
      ended_ = true;
      send_(channel_, last, {});
    }
    if (onEnded_) onEnded_(this);
  }

  std::mutex m_;
  bool ended_ = false;
  Messenger::SendFunction send_;
  QString channel_;
  std::function<void(Sink*)> onEnded_;
};

// The open streams of one stream handler, by id, with the clean-up each listen returned.
struct HostStreams {
  struct Entry {
    std::shared_ptr<Sink> sink;
    std::function<void()> cleanup;
  };
  std::mutex m;
  std::map<QString, Entry> entries;

  // Removes the stream when it is still the one of this sink, and cleans up after it.
  void finish(const QString& id, const Sink* sink, bool stopSink) {
    Entry entry;
    {
      std::lock_guard lock(m);
      auto it = entries.find(id);
      // A null sink (a cancel) matches any entry; a given sink must still own the id, so a late
      // end from an old sink cannot remove a newer stream that reuses the id.
      if (it == entries.end() || (sink && it->second.sink.get() != sink)) return;
      entry = std::move(it->second);
      entries.erase(it);
    }
    // stopSink is true for a cancel; an end from the sink itself has already set ended_.
    if (stopSink) entry.sink->stop();
    runCleanup(entry.cleanup);
  }

  // The handler is going away (replaced, or the messenger is destroyed): end what is open.
  ~HostStreams() {
    for (auto& [id, entry] : entries) {
      entry.sink->stop();
      runCleanup(entry.cleanup);
    }
  }
};

void onListen(const std::shared_ptr<HostStreams>& streams, const EventChannel::ListenHandler& handler,
              const Messenger::SendFunction& send, const HomeThread& home, const QString& name, const Value& args,
              const MethodResult& result) {
  // An empty id is refused, so every open stream has a non-empty key.
  const QString id = args["id"].toString();
  if (id.isEmpty()) {
    result.error(QStringLiteral("invalid-argument"), QStringLiteral("The listen names no stream."));
    return;
  }
  std::weak_ptr<HostStreams> weak = streams;
  // The end may come from any thread; the clean-up runs on the thread that set the handler,
  // where the handler's own state lives.
  auto onEnded = [weak, id, home](Sink* sink) {
    // The raw sink pointer is only compared, never dereferenced, so it can safely outlive the
    // sink.
    home.post([weak, id, sink] {
      if (auto s = weak.lock()) s->finish(id, sink, false);
    });
  };
  auto sink = std::make_shared<Sink>(send, streamChannel(name, id), std::move(onEnded));
  {
    std::lock_guard lock(streams->m);
    if (streams->entries.count(id)) {
      result.error(QStringLiteral("already-exists"), QStringLiteral("Stream %1 is already open.").arg(id));
      return;
    }
    // The entry is registered before the handler runs, so a sink that ends inside the handler
    // still finds it when its posted finish runs.
    streams->entries[id] = HostStreams::Entry{sink, {}};
  }
  std::function<void()> cleanup;
  try {
    cleanup = handler(args["args"], sink);
  } catch (const CloudException& e) {
    sink->error(e.code(), e.message());
  } catch (const std::exception& e) {
    sink->error(QStringLiteral("internal"), QString::fromUtf8(e.what()));
  } catch (...) {
    sink->error(QStringLiteral("internal"), QStringLiteral("The stream handler failed."));
  }
  bool stored = false;
  {
    std::lock_guard lock(streams->m);
    auto it = streams->entries.find(id);
    // The clean-up is stored only if this stream is still open under this sink; otherwise it runs
    // at once below, so it is never lost.
    if (it != streams->entries.end() && it->second.sink == sink) {
      it->second.cleanup = std::move(cleanup);
      stored = true;
    }
  }
  if (!stored) runCleanup(cleanup);
  // The listen call itself always succeeds; any failure of the handler has already reached the app
  // through the sink as a stream error.
  result.success();
}

}  // namespace

EventChannel::EventChannel(Messenger* messenger, QString name) : messenger_(messenger), name_(std::move(name)) {}

Stream<Value> EventChannel::receiveStream(const Value& args) const {
  QPointer<Messenger> messenger = messenger_;
  const QString name = name_;
  // The QPointer lets a stream listened to after the messenger is gone fail with "channel-error"
  // instead of touching a dangling pointer.
  return Stream<Value>([messenger, name, args](const Emitter<Value>& out) -> std::function<void()> {
    if (!messenger) {
      out.addError(std::make_exception_ptr(CloudException(
          QStringLiteral("channel-error"), QStringLiteral("No messenger serves channel \"%1\".").arg(name))));
      return {};
    }
    const QString id = nextStreamId();
    const QString channel = streamChannel(name, id);
    // Once the host has ended the stream (or never opened it) a cancel would be news to nobody.
    auto hostDone = std::make_shared<std::atomic<bool>>(false);
    // The handler is set before "listen" is sent, so the first event the host sends cannot arrive
    // unhandled.
    messenger->setHandler(channel, [out, hostDone](const QByteArray& bytes, Messenger::Reply reply) {
      // Each message is acknowledged with an empty reply before it is parsed.
      reply(QByteArray());
      envelope::Event event;
      try {
        event = envelope::openEvent(bytes);
      } catch (const CloudException& e) {
        out.addError(std::make_exception_ptr(e));
        return;
      }
      switch (event.kind) {
        case envelope::Event::Kind::Data: out.add(event.value); break;
        case envelope::Event::Kind::Error:
          hostDone->store(true);
          out.addError(std::make_exception_ptr(CloudException(event.code, event.message)));
          break;
        case envelope::Event::Kind::End:
          hostDone->store(true);
          out.close();
          break;
      }
    });
    MethodChannel(messenger, name)
        .invoke(kListen, Value(Value::Map{{QStringLiteral("id"), Value(id)}, {QStringLiteral("args"), args}}), {},
                [out, hostDone](const CloudException& e) {
                  hostDone->store(true);
                  out.addError(std::make_exception_ptr(e));
                });
    return [messenger, name, channel, id, hostDone] {
      if (!messenger) return;
      messenger->setHandler(channel, {});
      if (!hostDone->load())
        MethodChannel(messenger, name).invoke(kCancel, Value(Value::Map{{QStringLiteral("id"), Value(id)}}), {}, {});
    };
  });
}

void EventChannel::setStreamHandler(ListenHandler onListenHandler) const {
  MethodChannel channel(messenger_, name_);
  // A missing handler or messenger removes the method handler, which releases its HostStreams and
  // ends the streams still open.
  if (!onListenHandler || !messenger_) {
    channel.setMethodCallHandler({});
    return;
  }
  auto streams = std::make_shared<HostStreams>();
  const Messenger::SendFunction send = messenger_->sender();
  const QString name = name_;
  // home is taken here, on the thread calling setStreamHandler, which is where ends from other
  // threads are cleaned up.
  const HomeThread home;
  channel.setMethodCallHandler([streams, handler = std::move(onListenHandler), send, home, name](
                                   const MethodCall& call, const MethodResult& result) {
    if (call.method == kListen) {
      onListen(streams, handler, send, home, name, call.args, result);
    } else if (call.method == kCancel) {
      const QString id = call.args["id"].toString();
      // Cancelling an unknown or already finished id is not an error: finish does nothing and the
      // call still succeeds.
      streams->finish(id, nullptr, true);
      result.success();
    } else {
      result.notImplemented();
    }
  });
}

}  // namespace zel::engine
