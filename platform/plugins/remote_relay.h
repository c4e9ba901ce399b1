#pragma once
// The app's plug-ins in a school's deployment: instead of opening a store and accounts of its
// own, the app's database and authentication channels are carried to a zelvano-server, which
// answers them with the same plug-ins for this connection's caller (see relay_frames.h for the
// frames). The app's code and the channel messages are the same in both deployments.
//
// What the crossing adds, and how the app sees it:
//   - Each call is sent with the uid the app had signed in when it made the call; the server
//     refuses ("unauthenticated") a call that crossed a change of user instead of running it
//     for someone else.
//   - The sign-in token the server hands over is kept in a file only this OS user may read
//     (the server keeps its hash alone); a new connection presents it and is signed in again.
//   - While the server cannot be reached every call is answered "unavailable" at once, and
//     calls in flight when the link drops are answered the same. Open listens stay open: when
//     the link is back they are opened again and their first event is a fresh snapshot. New
//     links are tried after 0.25 s, doubling up to 30 s.
//   - The server must prove itself with a certificate from caFile (or, without one, from the
//     system's trusted authorities); plain ws:// is for loopback only, as the settings check.
//
// Runs on the thread of the messenger (the UI thread); the socket is never touched elsewhere.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <map>
#include <memory>

#include "platform/engine/messenger.h"

class QWebSocket;

namespace zel::plugins {

class RemoteRelay : public QObject {
  Q_OBJECT
 public:
  struct Options {
    QUrl url;
    QString caFile;
    // Where the sign-in token is kept; empty: the default for this server in the user's
    // application-data folder.
    QString sessionFile;
    int firstRetryMs = 250;
    int maxRetryMs = 30000;
  };

  // Takes over the database and authentication channels of messenger and connects.
  RemoteRelay(engine::Messenger* messenger, Options options, QObject* parent = nullptr);
  ~RemoteRelay() override;

  bool isConnected() const { return connected_; }
  // The default token file for a server: one per server, outside any store.
  static QString defaultSessionFile(const QUrl& url);

 signals:
  void connectedChanged(bool connected);
  // A try to reach the server failed (unreachable, or it could not prove itself); the reason is
  // for the log. Another try follows.
  void linkFailed(const QString& reason);

 private:
  struct Pending {
    engine::Messenger::Reply reply;
    QString channel;
  };
  struct Stream {
    QString channel;
    QByteArray listen;
  };

  void onAppMessage(const QString& channel, const QByteArray& bytes, engine::Messenger::Reply reply);
  void connectNow();
  void onConnected();
  void onWelcome(const QString& caller);
  void onDisconnected();
  void onFrame(const QByteArray& bytes);
  void sendCall(const QString& channel, const QByteArray& bytes, engine::Messenger::Reply reply);
  void noteAuthState(const QByteArray& bytes, bool isEvent);
  void keepToken(const QByteArray& token);

  QPointer<engine::Messenger> messenger_;
  Options options_;
  std::unique_ptr<QWebSocket> socket_;
  QTimer retry_;
  int retryMs_;
  bool connected_ = false;
  bool closing_ = false;
  uint32_t nextId_ = 0;
  std::map<uint32_t, Pending> pending_;
  std::map<QString, Stream> streams_;  // open listens, by stream channel
  QString uid_;                         // the caller the app knows of
  bool uidKnown_ = false;               // the app has seen a sign-in state in this run
};

}  // namespace zel::plugins
