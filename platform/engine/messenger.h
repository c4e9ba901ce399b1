#pragma once
// Named channels between the app library and the host's plug-ins. A channel carries codec
// bytes; exactly one handler serves a channel. Sends are asynchronous: the handler runs from
// the UI thread's event queue and its reply comes back the same way, whatever thread replies.
#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

namespace zel::engine {

class Messenger : public QObject {
  Q_OBJECT
 public:
  // nullopt: no handler is registered on the channel.
  using Reply = std::function<void(std::optional<QByteArray>)>;
  // The handler must call reply exactly once, from any thread; a reply never called is a leak
  // the caller notices as a call that never ends.
  using Handler = std::function<void(const QByteArray& message, Reply reply)>;

  explicit Messenger(QObject* parent = nullptr);
  ~Messenger() override;

  void send(const QString& channel, const QByteArray& message, Reply reply = {});
  // An empty handler removes the channel's handler.
  void setHandler(const QString& channel, Handler handler);
  bool hasHandler(const QString& channel) const;

 private:
  QHash<QString, Handler> handlers_;
};

}  // namespace zel::engine
