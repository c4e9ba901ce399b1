/*
 * Builds the sign-in fixture on top of the shared test world, plus a loopback HTTP server that
 * serves a fake installer. SetUp turns motion down, applies the theme once per process, opens the
 * world with identity and a hand-driven clock, answers the URL-launcher and analytics channels
 * with recording handlers, waits for the authentication client and then makes a fresh provider
 * container that becomes the app's container for the test. The helpers seed accounts and profiles,
 * build the window with the page stack and gate, and drive the login form through real key and
 * mouse events. TearDown drops the window before signing out and closing the world, then puts back
 * the update hand-over and sites that a test may have replaced.
 */
#include "signin_fixture.h"

#include <QApplication>
#include <QTcpSocket>
#include <QVBoxLayout>

#include "app/core/theme.h"
#include "app/models/app_update_info.h"
#include "app/services/app_analytics.h"
#include "app/services/google_desktop_sign_in.h"
#include "app/widgets/update_dialog.h"
#include "platform/base/channel_names.h"
#include "platform/cloud/auth.h"
#include "platform/engine/method_channel.h"
#include "platform/ui/motion.h"
#include "support/test_support.h"
#include "tests/harness/snack_bar_probe.h"

namespace zel::test::signin {

// ---- DownloadServer ------------------------------------------------------------------------

DownloadServer::DownloadServer() {
  // Port 0 lets the system pick a free port, which url() and port() read back through
  // serverPort().
  server_.listen(QHostAddress::LocalHost, 0);
  QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
    // The loop drains every pending connection, because one newConnection signal can stand for
    // several sockets.
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
      // Each socket gets its own buffer, shared with its readyRead handler, so that a request
      // arriving in several reads is joined until the blank line that ends the headers.
      auto buffer = std::make_shared<QByteArray>();
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, buffer] {
        *buffer += socket->readAll();
        if (!buffer->contains("\r\n\r\n")) return;
        // For a request line such as "GET /setup.exe HTTP/1.1" the second space-separated field is
        // the path; value(1) gives an empty array when it is missing, which falls through to the
        // 404 answer.
        const QByteArray path = buffer->split(' ').value(1);
        buffer->clear();
        if (path == "/setup.exe") {
          // 256 KiB of 'Z' written in 32 KiB pieces is eight writes.
          const QByteArray body(kInstallerBytes, 'Z');
          socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                        QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n");
          // In pieces, so that the download reports progress on the way.
          for (int at = 0; at < body.size(); at += 32 * 1024) socket->write(body.mid(at, 32 * 1024));
        } else {
          // Content-Length 9 is the length of the body "not found".
          socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found");
        }
        // Each socket answers one request and is then closed; the disconnected connection below
        // frees it with deleteLater.
        socket->disconnectFromHost();
      });
      QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
  });
}

QString DownloadServer::url(const QString& path) const {
  return QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path);
}

// ---- fixture -------------------------------------------------------------------------------

void SigninFixture::SetUp() {
  ui::Motion::setReduced(true);
  // The flag is static, so fonts and theme are registered and applied only for the first test in
  // the process.
  static bool themed = false;
  if (!themed) {
    app::AppTheme::registerFonts();
    app::AppTheme::light().apply(*qApp);
    themed = true;
  }
  WorldOptions options{.identity = true, .manualClock = true};
  // mailRelay is read here, so it has to be set before SetUp runs for the relay to be installed.
  if (mailRelay)
    options.identityOptions = [this](identity::IdentityOptions& o) {
      o.deliverMail = [this](const QString&, const QByteArray&) { ++relayedMails; };
    };
  open(options);
  // Only paths with exactly one slash are muted: "users/abc" is held while holdProfiles is set,
  // but "users/abc/x" still answers.
  backend->muteListen = [this](const QString& path) {
    return holdProfiles && path.startsWith(QLatin1String("users/")) && path.count(QLatin1Char('/')) == 1;
  };
  // No browser is ever opened from a test: the opener reports that it could not.
  engine::MethodChannel(messenger.get(), QString::fromLatin1(channels::kUrlLauncher))
      .setMethodCallHandler([this](const engine::MethodCall&, const engine::MethodResult& result) {
        ++launched;
        // Answering false tells the app that no page could be opened; launched still counts the
        // attempt.
        result.success(Value(false));
      });
  engine::MethodChannel(messenger.get(), QString::fromLatin1(channels::kAnalytics))
      .setMethodCallHandler([this](const engine::MethodCall& call, const engine::MethodResult& result) {
        // Every call is recorded with its method and the "name" argument; analyticsEvents() later
        // keeps only the logEvent calls.
        analytics.emplace_back(call.method, call.args["name"].toString());
        result.success();
      });
  // The wait for the authentication client happens before the container exists, so no provider
  // starts against an unready client.
  await(cloud::Auth::instance().ready());
  container = std::make_unique<state::ProviderContainer>();
  containerScope = std::make_unique<state::ScopedAppContainer>(*container);
}

void SigninFixture::TearDown() {
  if (window) window->close();
  window.reset();
  // Closing and dropping the window first, then pumping events, lets pending deletions run before
  // the sign-out below.
  pump(20);
  try {
    // Any failure from signing out is swallowed so the remaining resets in teardown still run.
    await(cloud::Auth::instance().signOut());
  } catch (...) {
  }
  await(app::AppAnalytics::clearUser());
  close();
  // The update tests replace these process-wide settings, so they are reset here for the next
  // test.
  app::UpdateHandOver::current() = app::UpdateHandOver::real();
  app::UpdateSites::setCurrent(app::UpdateSites{});
  ui::Motion::resetReduced();
}

QString SigninFixture::addAccount(const QString& email, const QString& name) {
  return makeAccount(email, QString::fromLatin1(kPassword), name).uid;
}

QString SigninFixture::addStudent(const QString& email, const Value::Map& extra) {
  const QString uid = addAccount(email, QStringLiteral("Asha Rao"));
  Value::Map profile{{"name", "Asha Rao"},      {"email", email},         {"role", "student"},
                     {"isActive", true},        {"rollNo", "SID00042"},   {"onboardingCompleted", true}};
  // Keys in extra add to the profile or override it, for example {"isActive", false} replaces the
  // default true.
  for (const auto& [k, v] : extra) profile[k] = v;
  // The profile lives at users/<uid>, the one-slash path that holdProfiles can mute.
  seed(QStringLiteral("users/") + uid, profile);
  return uid;
}

void SigninFixture::showApp() {
  window = std::make_unique<QWidget>();
  window->resize(1280, 800);
  auto* layout = new QVBoxLayout(window.get());
  layout->setContentsMargins(0, 0, 0, 0);
  pages = new ui::PageStack;
  layout->addWidget(pages);
  gate = new app::AuthGate;
  // The gate is the first and only page pushed; pages and gate are guarded pointers and become
  // null once the window deletes them.
  pages->push(gate);
  window->show();
}

void SigninFixture::signIn(const QString& email, const QString& password) {
  await(cloud::Auth::instance().signInWithEmailAndPassword(email, password));
}

void SigninFixture::signOut() { await(cloud::Auth::instance().signOut()); }

void SigninFixture::signInThroughForm(const QString& email, const QString& password) {
  // An ASSERT failing here only returns from this helper, so the calling test goes on unless it
  // checks for the failure itself.
  ASSERT_TRUE(waitForRoute(app::AuthGate::Route::login));
  auto* emailInput = find<QLineEdit>(QStringLiteral("emailInput"));
  auto* passwordInput = find<QLineEdit>(QStringLiteral("passwordInput"));
  ASSERT_TRUE(emailInput && passwordInput);
  // Both fields are cleared first because keyClicks appends to whatever text is already there.
  emailInput->clear();
  passwordInput->clear();
  type(emailInput, email);
  type(passwordInput, password);
  click(find<QAbstractButton>(QStringLiteral("signIn")));
}

bool SigninFixture::waitForRoute(app::AuthGate::Route route, int ms) {
  // Checking gate first keeps the poll from touching the gate after the window has deleted it.
  return runUntil([&] { return gate && gate->route() == route; }, ms);
}

void SigninFixture::type(QLineEdit* edit, const QString& text) {
  ASSERT_TRUE(edit);
  edit->setFocus();
  QTest::keyClicks(edit, text);
}

void SigninFixture::click(QAbstractButton* button) {
  ASSERT_TRUE(button);
  // A hidden or disabled button fails the assertion instead of being clicked, with its object name
  // in the message.
  ASSERT_TRUE(button->isVisible() && button->isEnabled()) << button->objectName().toStdString();
  QTest::mouseClick(button, Qt::LeftButton);
}

QString SigninFixture::shownBarText() const {
  return shownSnackBarText(window.get());
}

std::vector<QString> SigninFixture::analyticsEvents() const {
  std::vector<QString> out;
  for (const auto& [method, name] : analytics)
    if (method == QLatin1String("logEvent")) out.push_back(name);
  return out;
}

}  // namespace zel::test::signin
