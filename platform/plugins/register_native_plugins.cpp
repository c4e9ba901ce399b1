#include "platform/plugins/register_native_plugins.h"

#include <QDir>
#include <QPointer>
#include <QUrl>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>

#include "platform/base/errors.h"
#include "platform/base/stream.h"
#include "platform/engine/engine_access.h"
#include "platform/identity/session_end_watch.h"
#include "platform/identity/sqlite_db.h"
#include "platform/plugins/app_check_plugin.h"
#include "platform/plugins/auth_plugin.h"
#include "platform/plugins/core_plugin.h"
#include "platform/plugins/database_plugin.h"
#include "platform/plugins/embedded_backend.h"
#include "platform/plugins/file_dialog_plugin.h"
#include "platform/plugins/remote_relay.h"
#include "platform/plugins/share_plugin.h"
#include "platform/plugins/url_launcher_plugin.h"

namespace zel::plugins {

namespace {

// The cloud plug-ins of one engine that initialisation hands the opened deployment to. Found
// through the engine's messenger, which is the engine's own for as long as the engine lives.
struct Deployment {
  std::shared_ptr<DatabasePlugin> database;
  std::weak_ptr<AuthPlugin> auth;
  QPointer<engine::Messenger> messenger;
  std::shared_ptr<RemoteRelay> relay;  // a school's deployment: the server answers both channels
  std::unique_ptr<identity::SessionEndWatch> sessionEnds;  // one machine's: sign-ins ended by the console
};

constexpr int kSessionEndPollMs = 1000;

std::shared_ptr<Deployment> deploymentOf(ZelPluginRegistrarRef registrar) {
  static std::map<engine::Messenger*, std::weak_ptr<Deployment>> all;
  engine::Messenger* messenger = engine::registrarMessenger(registrar);
  if (!messenger) return nullptr;
  std::weak_ptr<Deployment>& slot = all[messenger];
  std::shared_ptr<Deployment> deployment = slot.lock();
  if (!deployment) {
    deployment = std::make_shared<Deployment>();
    deployment->messenger = messenger;
    slot = deployment;
    engine::registrarKeep(registrar, deployment);
  }
  return deployment;
}

// The store opens only at initialisation (below); until then the plug-in answers "unavailable".
void registerDatabase(ZelPluginRegistrarRef registrar) {
  engine::Messenger* messenger = engine::registrarMessenger(registrar);
  auto deployment = deploymentOf(registrar);
  if (!messenger || !deployment) return;
  deployment->database = std::make_shared<DatabasePlugin>(messenger);
}

void registerAuth(ZelPluginRegistrarRef registrar) {
  if (auto deployment = deploymentOf(registrar)) deployment->auth = registerAuthPlugin(registrar);
}

// What initialisation opens for the app. The folder is made first so that a fresh installation
// starts with an empty store instead of an error.
void openDeployment(const std::weak_ptr<Deployment>& weak, const DeploymentSettings& settings) {
  if (!settings.server.url.isEmpty()) {
    // Nothing is opened here: the local plug-ins step aside and the relay takes their channels.
    auto deployment = weak.lock();
    if (!deployment || !deployment->messenger) return;
    deployment->database.reset();
    RemoteRelay::Options o;
    o.url = QUrl(settings.server.url);
    o.caFile = settings.server.caFile;
    deployment->relay = std::make_shared<RemoteRelay>(deployment->messenger, std::move(o));
    return;
  }
  if (!QDir().mkpath(settings.storeDir))
    throw CloudException(QStringLiteral("unavailable"),
                         QStringLiteral("The store folder %1 cannot be created.").arg(QDir::toNativeSeparators(settings.storeDir)));
  auto deployment = weak.lock();
  if (!deployment) return;
  // The store first: the auth plug-in reports the signed-in caller as soon as it is attached.
  if (deployment->database) {
    RuleSettings rules;
    rules.submissionGrace = std::chrono::seconds(settings.submissionGraceSeconds);
    deployment->database->setRuleSettings(rules);
    deployment->database->attach(EmbeddedBackend::open(settings.storeFile));
  }
  if (auto auth = deployment->auth.lock()) {
    std::weak_ptr<DatabasePlugin> database = deployment->database;
    auth->setCallerHook([database](const QString& uid, const QString& email) {
      if (auto db = database.lock()) db->setCaller(uid, email);
    });
    auth->attach(openIdentityService(settings));
    // The console may disable this account or give it a new password while the app runs: the
    // sign-in here then ends, as a server's connection does.
    const QString identityFile = settings.identityFile.isEmpty()
                                     ? QDir(settings.storeDir).filePath(QString::fromLatin1(identity::IdentityService::kDatabaseFile))
                                     : settings.identityFile;
    std::weak_ptr<AuthPlugin> weakAuth = auth;
    deployment->sessionEnds = std::make_unique<identity::SessionEndWatch>(
        std::make_unique<identity::SqliteDatabase>(identityFile), kSessionEndPollMs, [weakAuth](const std::vector<QString>&) {
          zel::detail::postToUiThread([weakAuth] {
            if (auto a = weakAuth.lock()) a->recheckSession();
          });
        });
  }
}

void registerCore(ZelPluginRegistrarRef registrar) {
  std::weak_ptr<Deployment> deployment = deploymentOf(registrar);
  registerCorePlugin(registrar, [deployment](const DeploymentSettings& settings) { openDeployment(deployment, settings); });
}

const NativePlugin kPlugins[kNativePluginCount] = {
    {"zelvano.database", &registerDatabase},
    {"zelvano.file_dialog", &registerFileDialogPlugin},
    {"zelvano.app_check", &registerAppCheckPlugin},
    {"zelvano.auth", &registerAuth},
    {"zelvano.core", &registerCore},
    {"zelvano.share", &registerSharePlugin},
    {"zelvano.url_launcher", &registerUrlLauncherPlugin},
};

}  // namespace

const NativePlugin* nativePlugins() { return kPlugins; }

void registerPlugins(ZelEngineRef engine, const NativePlugin* plugins, std::size_t count, RegistrarLookup lookup) {
  for (std::size_t i = 0; i < count; ++i) {
    const NativePlugin& plugin = plugins[i];
    try {
      plugin.registerWith(lookup(engine, plugin.registrationName));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[plugins] %s failed to register: %s\n", plugin.registrationName, e.what());
    } catch (...) {
      std::fprintf(stderr, "[plugins] %s failed to register\n", plugin.registrationName);
    }
  }
}

void registerNativePlugins(ZelEngineRef engine) { registerPlugins(engine, kPlugins, kNativePluginCount); }

}  // namespace zel::plugins
