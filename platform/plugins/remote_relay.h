#pragma once
// The app's plug-ins in a school's deployment: instead of opening a store and accounts of its
// own, the app's database and authentication channels are carried to a zelvano-server, which
// answers them with the same plug-ins for this connection's caller (see relay_frames.h for the
// frames). The images channel goes the same way: the server is the deployment's image host. The app's code and the channel messages are the same in both deployments.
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
//     links are tried after 0.25 s, doubling up to 2 s: a school's server that comes back is
//     found within about two seconds. A change of the network, or the app asking (Retry), tries
//     at once.
//   - A link that stalls without closing (Wi-Fi gone, a NAT that forgot the connection) would
//     hold every call for as long as the operating system takes to notice, minutes. The server
//     is pinged every pingMs; when nothing at all has come from it for deadAfterMs the link
//     counts as down, exactly as a closed one: calls are answered "unavailable" and a new link
//     is made. A try that has not been welcomed within connectTimeoutMs is given up the same way.
//   - The server must prove itself with a certificate from caFile (or, without one, from the
//     system's trusted authorities); plain ws:// is for loopback only, as the settings check.
//
// The app hears how the link is doing on channels::kLinkEvents (a stream of states: "up",
// "connecting" or "down" with a code and a sentence saying why, for the office that set the
// app up), and may ask for a try now on channels::kLink ("reconnect", answered with the state
// once that try has ended). Every new reason a try failed is also logged (stderr), once, not at
// every try.
//
// Runs on the thread of the messenger (the UI thread); the socket is never touched elsewhere.
#include <QObject>
#include <QAbstractSocket>
#include <QElapsedTimer>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "platform/engine/messenger.h"
#include "platform/engine/method_channel.h"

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
    int maxRetryMs = 2000;
    int pingMs = 2000;
    int deadAfterMs = 6000;
    int connectTimeoutMs = 8000;
  };

  // Why the link is not up: codes the app's page tells apart.
  //   "unreachable"  nothing answers at the address and port
  //   "unresolved"   the server's name does not resolve on this machine
  //   "untrusted"    the certificate is not signed by the configured authority
  //   "wrong-host"   the certificate is for another name than the one in the address
  //   "stalled"      the link stopped answering (no answer to pings, or no welcome in time)
  //   "tls"          any other failure of the secure connection
  //   "closed"       the server closed the link
  struct Status {
    enum class State { connecting, up, down };
    State state = State::connecting;
    QString code;
    QString reason;
  };

  // Takes over the database and authentication channels of messenger and connects.
  RemoteRelay(engine::Messenger* messenger, Options options, QObject* parent = nullptr);
  ~RemoteRelay() override;

  bool isConnected() const { return connected_; }
  const Status& status() const { return status_; }
  // Tries a new link now unless one is up or being made (Retry, a change of the network).
  void reconnectNow();
  // The default token file for a server: one per server, outside any store.
  static QString defaultSessionFile(const QUrl& url);

 signals:
  void connectedChanged(bool connected);
  // A try to reach the server failed (unreachable, or it could not prove itself); the reason is
  // for the log. Another try follows.
  void linkFailed(const QString& reason);
  void statusChanged();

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
  void serveLinkChannels();
  void connectNow();
  // This try failed for code/reason (the first reason of a try wins: a TLS refusal is followed
  // by a generic socket error that says less). Ends the link and schedules the next try.
  void fail(const QString& code, const QString& reason);
  void failFor(QAbstractSocket::SocketError error);
  void onKeepAlive();
  void setStatus(Status::State state, const QString& code = {}, const QString& reason = {});
  QString where() const;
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
  QTimer keepAlive_;
  QElapsedTimer heard_;     // since anything last came from the server (or the try started)
  bool trying_ = false;     // a try is under way (socket opened, not yet welcomed or failed)
  int attempt_ = 0;         // counts tries, so that a late judgement finds its own
  int retryMs_;
  Status status_;
  QString loggedReason_;    // the last reason logged, so a reason is logged once
  struct LinkSinks;
  std::shared_ptr<LinkSinks> sinks_;
  std::vector<engine::MethodResult> reconnectWaiters_;
  bool connected_ = false;
  bool closing_ = false;
  uint32_t nextId_ = 0;
  std::map<uint32_t, Pending> pending_;
  std::map<QString, Stream> streams_;  // open listens, by stream channel
  QString uid_;                         // the caller the app knows of
  bool uidKnown_ = false;               // the app has seen a sign-in state in this run
};

}  // namespace zel::plugins
