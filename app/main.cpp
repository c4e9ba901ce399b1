// The app library's entry point: the engine runs zel_app_main once its view exists.
#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QFontDatabase>
#include <cstdio>
#include <future>

#include "app/app.h"
#include "app/core/theme.h"
#include "app/startup_probe.h"
#include "app/services/deployment_config.h"
#include "app/widgets/school_images.h"
#include "platform/base/channel_names.h"
#include "platform/base/errors.h"
#include "platform/base/task.h"
#include "platform/cloud/auth.h"
#include "platform/cloud/cloud_app.h"
#include "platform/engine/app_abi.h"
#include "platform/engine/method_channel.h"
#include "platform/engine/startup_error.h"
#include "platform/engine/messenger.h"

namespace zel::app {
namespace {

QCoro::Task<> runApp(engine::Messenger* messenger, const ZelAppContext* context) {
  const QString assets = QDir(QString::fromUtf8(context->assets_path)).absolutePath();
  AppTheme::useIconAssets(assets);
  // Adding the fonts is mostly fontconfig reading its configuration, which needs nothing the
  // start-up does meanwhile: it runs on a worker while the theme is set and the store and
  // identity service open. The page is built once the fonts are registered, never before, so
  // that no text is measured while they are missing. The worker then makes the font
  // database's list of the system's fonts, which the page's first text would otherwise wait
  // for: it is made while the page's widgets are created (the database is thread-safe, and
  // whichever thread comes first makes the list).
  std::promise<void> registering;
  std::future<void> fontsRegistered = registering.get_future();
  std::future<void> fontList = std::async(std::launch::async, [assets, registering = std::move(registering)]() mutable {
    AppTheme::addFonts(assets);
    registering.set_value();
    (void)QFontDatabase::families();
  });
  AppTheme::preloadLogo();
  // The one light theme first, so that even an error page looks like the app.
  AppTheme::light().apply(*qApp);

  // Without the store and identity service nothing works: start-up stops here, visibly. A
  // school's server is another matter: the window opens at once whatever the server does, and
  // says why it cannot be reached until it can (the sign-in gate follows the link).
  try {
    const Value options = co_await cloud::CloudApp::initializeApp(messenger);
    applyDeploymentOptions(options);
    installSchoolImages();
    if (options["remote"].toBool())
      (void)cloud::Auth::instance().isReady();  // starts following the sign-in state
    else
      co_await cloud::Auth::instance().ready();
  } catch (...) {
    const QString reason = errorText(std::current_exception());
    std::fprintf(stderr, "Zelvano could not start: %s\n", reason.toUtf8().constData());
    std::fflush(stderr);
    // The window never opens without the store: the error window is all a user would see.
    fontsRegistered.wait();
    engine::showStartupError(reason);
    QCoreApplication::exit(1);
    co_return;
  }

  qDebug().noquote() << "App Check: no attestation provider for this desktop platform; relying on Firestore rules.";

  // Crash reports and analytics have no native side on the desktop: their calls fail, the
  // first with a log line, the second silently.
  try {
    engine::MethodChannel crashlytics(messenger, QString::fromLatin1(channels::kCrashlytics));
    co_await crashlytics.invoke(QStringLiteral("setCrashlyticsCollectionEnabled"), Value(true));
  } catch (...) {
    qDebug().noquote() << "Crashlytics init failed (continuing): " + errorText(std::current_exception());
  }
  try {
    engine::MethodChannel analytics(messenger, QString::fromLatin1(channels::kAnalytics));
    co_await analytics.invoke(QStringLiteral("setAnalyticsCollectionEnabled"), Value(true));
  } catch (...) {
  }

  fontsRegistered.wait();
  auto* root = new ZelvanoApp();
  context->set_root_widget(context, root);
  root->start();  // in place: see ZelvanoApp::start
}

}  // namespace
}  // namespace zel::app

ZEL_APP_EXPORT const char* zel_app_build_id() { return kZelEngineBuildId; }

ZEL_APP_EXPORT void zel_app_main(const ZelAppContext* context) {
  auto* messenger = static_cast<zel::engine::Messenger*>(context->messenger);
  zel::app::installStartupProbe();
  zel::spawn(zel::app::runApp(messenger, context), "start-up");
}
