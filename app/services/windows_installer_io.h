#pragma once
// The in-app update: download the Windows installer, start it silently and end the app so that
// it can replace the program.
//
// The download only ever talks to the deployment's own sites (UpdateSites): the first address
// and every redirect must pass the same host rule, redirects are followed one by one by this
// code, not by the network stack. The installer lands in a fresh folder that only this user
// can reach, under a name nobody can guess, and a download that fails or stalls leaves nothing
// behind.
#include <QCoro/QCoroTask>
#include <QString>
#include <functional>

#include "app/models/app_update_info.h"

namespace zel::app {

// Receives the fraction done, 0 to 1; only when the server announced the size, and 1.0 at the end.
using UpdateProgress = std::function<void(double)>;

struct InstallerDownloadOptions {
  // The download fails when no byte arrives for this long.
  int idleTimeoutMs = 30000;
  // Larger installers are refused (announced size and bytes received alike).
  qint64 maxBytes = qint64(1) << 30;
  int maxRedirects = 10;
  // Where the private download folder is made; empty: the system's temporary folder.
  QString tempRoot;
  UpdateSites sites = UpdateSites::current();
};

// Downloads the installer and returns its path. Fails with "Download failed (HTTP <status>)"
// for any final status other than 200, and with a refusal for an address or redirect outside
// the allowed sites; network failures and the idle time-out are CloudExceptions. On failure the
// partial file and its folder are removed.
QCoro::Task<QString> downloadInstaller(QString url, UpdateProgress onProgress, InstallerDownloadOptions options = {});

// What the system says of a downloaded installer's signature.
struct InstallerSignature {
  enum class State {
    valid,     // signed, intact, chaining to a trusted root
    unsigned_, // carries no signature
    invalid,   // signed, but altered after signing, expired, revoked or untrusted
  };
  State state = State::unsigned_;
  QString publisher;  // the signer's name when the signature is valid
};
// Reads a file's signature (Authenticode on Windows). Tests pass their own.
using InstallerSignatureReader = std::function<InstallerSignature(const QString& path)>;

// The publisher whose signature the installer must carry (the name in our signing certificate).
inline constexpr char kInstallerPublisher[] = "Zelvano";

// The decision on a downloaded installer: it may run only when its signature is valid and was
// made by `expectedPublisher` (a valid signature of anyone else is no better than none). A
// refused installer and its private folder are removed before this throws the sentence the
// user reads; an accepted one is left in place.
void admitInstaller(const QString& path, const InstallerSignatureReader& readSignature,
                    const QString& expectedPublisher = QString::fromLatin1(kInstallerPublisher));

// Downloads the installer, checks its signature and starts it with its silent switch, then
// returns after a short pause. Refused on systems other than Windows, before anything is
// downloaded: there is no installer to run there.
QCoro::Task<> installWindowsUpdate(UpdateProgress onProgress, QString url);

// Ends the process at once with exit code 0.
[[noreturn]] void exitApp();

// The installer's file name: "ZelvanoSetup-" + 32 lowercase hex digits from the secure random
// source + ".exe".
QString installerFileName();

}  // namespace zel::app
