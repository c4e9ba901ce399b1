#pragma once
// Named channels between the app library and the host's plug-ins. A channel carries codec
// bytes; exactly one handler serves a channel. Sends are asynchronous: the handler runs from
// the UI thread's event queue and its reply comes back the same way, whatever thread replies.
#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace zel::engine {

namespace detail {
struct Mailbox;
}

class Messenger : public QObject {
  Q_OBJECT
 public:
  // nullopt: no handler is registered on the channel.
  using Reply = std::function<void(std::optional<QByteArray>)>;
  // The handler must call reply exactly once, from any thread; a reply never called is a leak
  // the caller notices as a call that never ends. A second call is ignored.
  using Handler = std::function<void(const QByteArray& message, Reply reply)>;
  // A send usable from any thread that may outlive the messenger: once the messenger is gone,
  // sends are dropped and their replies never come.
  using SendFunction = std::function<void(const QString& channel, const QByteArray& message, Reply reply)>;

  explicit Messenger(QObject* parent = nullptr);
  ~Messenger() override;

  // Safe from any thread. The handler runs later on the messenger's thread, never inside send.
  void send(const QString& channel, const QByteArray& message, Reply reply = {});
  // An empty handler removes the channel's handler. Safe from any thread.
  void setHandler(const QString& channel, Handler handler);
  bool hasHandler(const QString& channel) const;
  SendFunction sender() const;

  // Serves every channel that has no handler of its own, told the channel's name: a relay that
  // carries a whole family of channels (each listen's stream, say) to another process. Empty
  // removes it. Safe from any thread.
  using FallbackHandler = std::function<void(const QString& channel, const QByteArray& message, Reply reply)>;
  void setFallbackHandler(FallbackHandler handler);

 private:
  void deliver(const QString& channel, const QByteArray& message, const Reply& reply);

  mutable std::mutex handlersMutex_;
  QHash<QString, Handler> handlers_;
  FallbackHandler fallback_;
  std::shared_ptr<detail::Mailbox> mailbox_;
};

}  // namespace zel::engine
