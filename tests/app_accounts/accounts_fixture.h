#pragma once
// The account services over the real host side: the identity service behind the authentication
// plug-in and the document store behind the database plug-in (with its access rules), joined
// by one messenger as in the running program. The browser, the IP lookups and the analytics
// back end are stand-ins on the same messenger or on 127.0.0.1.
#include <QJsonObject>
#include <QTcpServer>
#include <QUrl>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "harness/task_outcome.h"
#include "harness/test_world.h"
#include "platform/base/value.h"

namespace zel::test::accounts {

// A canned HTTP server on 127.0.0.1: each path answers a fixed status and body, or never.
class CannedHttpServer {
 public:
  struct Reply {
    int status = 200;
    QByteArray body;
    bool silent = false;  // read the request, never answer
  };
  CannedHttpServer();
  ~CannedHttpServer();
  void set(const QByteArray& path, Reply reply) { replies_[path] = std::move(reply); }
  QUrl url(const QByteArray& path) const;
  int requests() const { return requests_; }

 private:
  std::unique_ptr<QTcpServer> server_;
  std::map<QByteArray, Reply> replies_;
  int requests_ = 0;
};

// What a raw HTTP exchange with the sign-in listener gave back.
struct RawReply {
  bool connected = false;
  int status = 0;
  std::map<QByteArray, QByteArray> headers;  // names in lower case
  QByteArray body;
};
RawReply rawExchange(quint16 port, const QByteArray& request, int timeoutMs = kHangGuardMs);
// A POST of body to the listener, with the browser's usual headers.
QByteArray postRequest(quint16 port, const QByteArray& body, const QByteArray& contentType = "application/json");

class AccountsFixture : public ::testing::Test, public TestWorld {
 public:
  static constexpr char kPassword[] = "secret-pass-1";
  static constexpr char kClientId[] = "5555-desktop.apps.googleusercontent.com";
  static constexpr char kOrigin[] = "https://bridge.zelvano.test";

 protected:
  void SetUp() override;
  void TearDown() override;

  std::vector<plugins::StoredDocument> sessionsOf(const QString& uid) const;
  // Waits until the user has n session records.
  bool waitForSessions(const QString& uid, size_t n, int timeoutMs = kHangGuardMs) const;
  // An account with the fixture's password.
  identity::Account createAccount(const QString& email, const QString& displayName = {});

  // A Google ID token for this deployment, signed by its trusted test key.
  QString googleToken(const QString& sub, const QString& email, const QString& name,
                      const QString& picture = {}) const;
  QJsonObject googleClaims(const QString& sub, const QString& email, const QString& name,
                           const QString& picture) const;

  // The bridge page addresses the app asked the desktop to open.
  std::vector<QString> launched;
  bool openerAnswers = true;
  // The port and state of the latest bridge page address.
  quint16 launchedPort() const;
  QString launchedState() const;
  bool waitForLaunch(size_t n = 1) const;

  // Analytics calls as the back end would receive them (only once captureAnalytics() ran).
  struct AnalyticsCall {
    QString method;
    Value args;
  };
  std::vector<AnalyticsCall> analytics;
  void captureAnalytics();
  std::vector<Value::Map> loggedEvents(const QString& name) const;

  int64_t nowMs = 0;
  std::unique_ptr<CannedHttpServer> lookups;
};

}  // namespace zel::test::accounts
