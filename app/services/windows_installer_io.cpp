/*
 * Downloads the Windows installer into a private temporary folder, checks its Authenticode
 * signature and starts it detached. downloadInstaller checks the first address against the allowed
 * sites, makes an InstallerDownload and awaits its Completer. The job sends one request per hop
 * and follows each redirect itself, after checking the target against the same sites. It writes
 * the body to a freshly created file and completes with that file's path, or fails once and
 * removes the file and its folder. installWindowsUpdate runs the download, then admitInstaller,
 * then QProcess::startDetached, and pauses before it returns.
 */
#include "app/services/windows_installer_io.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sodium.h>

#include "platform/base/errors.h"
#include "platform/base/task.h"

#ifdef Q_OS_WIN
#include <windows.h>
// windows.h first: the trust headers rely on its types.
#include <wincrypt.h>
#include <softpub.h>
#include <wintrust.h>
#ifdef _MSC_VER
#pragma comment(lib, "wintrust")
#pragma comment(lib, "crypt32")
#endif
#endif

namespace zel::app {

namespace {

// Milliseconds installWindowsUpdate waits after starting the installer, before it returns.
constexpr int kHandOverPauseMs = 800;

// Only these five statuses are followed; any other status except 200, such as 300 or 304, ends in
// the "Download failed" refusal.
bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

AppException refusal(const QString& sentence) { return AppException(sentence); }

// One download, driven by the reply's signals. The owner deletes it with deleteLater, never from
// inside one of its own slots.
class InstallerDownload : public QObject {
 public:
  // The idle timer fires once and is restarted by every request and every readyRead. When it fires
  // the job fails with deadline-exceeded: 30000 ms reads as "30 seconds".
  InstallerDownload(QUrl url, UpdateProgress onProgress, InstallerDownloadOptions options, Completer<QString> done)
      : url_(std::move(url)), onProgress_(std::move(onProgress)), options_(std::move(options)), done_(std::move(done)) {
    idle_.setSingleShot(true);
    idle_.setInterval(options_.idleTimeoutMs);
    QObject::connect(&idle_, &QTimer::timeout, this, [this] {
      fail(std::make_exception_ptr(CloudException(
          QStringLiteral("deadline-exceeded"),
          QStringLiteral("The download stalled: nothing arrived for %1 seconds.").arg(options_.idleTimeoutMs / 1000.0))));
    });
  }

  ~InstallerDownload() override {
    dropReply();
    // A job that completed (successfully, or through fail, which already discarded the file) keeps
    // its file; an unfinished one removes the partial file and its folder.
    if (!done_.isCompleted()) discardFile();
  }

  void start() {
    const QString root = options_.tempRoot.isEmpty() ? QDir::tempPath() : options_.tempRoot;
    // A folder of our own (owner-only on Unix) under the shared temporary folder: nobody else
    // can swap the installer between the download and its start.
    QTemporaryDir dir(QDir(root).filePath(QStringLiteral("zelvano-update-XXXXXX")));
    if (!dir.isValid()) {
      fail(std::make_exception_ptr(
          refusal(QStringLiteral("The installer could not be saved: %1.").arg(dir.errorString()))));
      return;
    }
    // With auto-removal off the folder outlives this QTemporaryDir: discardFile removes it on
    // failure, and on success it stays with the installer.
    dir.setAutoRemove(false);
    folder_ = dir.path();
    path_ = QDir(folder_).filePath(installerFileName());
    request(url_);
  }

 private:
  void request(const QUrl& url) {
    QNetworkRequest req(url);
    // Each hop is checked here against the host rule before it is followed.
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // The announced size must be the size of the file, not of a compressed transfer.
    req.setRawHeader("Accept-Encoding", "identity");
    // Each hop gets a fresh reply with its own connections; dropReply has already disconnected the
    // previous reply.
    reply_ = network_.get(req);
    QObject::connect(reply_, &QNetworkReply::metaDataChanged, this, [this] { onHeaders(); });
    QObject::connect(reply_, &QNetworkReply::readyRead, this, [this] { onData(); });
    QObject::connect(reply_, &QNetworkReply::finished, this, [this] { onFinished(); });
    idle_.start();
  }

  // 0 while there is no reply or no status line has arrived yet.
  int status() const { return reply_ ? reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0; }

  // True when the body of this reply is the installer and the file is open for it.
  bool onHeaders() {
    if (finished_ || !reply_) return false;
    // Called from both onData and onFinished, so once the file is open it only answers true.
    if (file_) return true;
    const int code = status();
    // No status yet, or a redirect: this body is not the installer, but nothing has failed either.
    if (code == 0 || isRedirect(code)) return false;
    if (code != 200) {
      fail(std::make_exception_ptr(refusal(QStringLiteral("Download failed (HTTP %1)").arg(code))));
      return false;
    }
    const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader);
    // A missing Content-Length gives 0, which turns off both progress reports and the early-end
    // check. An announced 2 GiB against the default 1 GiB limit fails here, before any file
    // exists.
    total_ = length.isValid() ? length.toLongLong() : 0;
    if (total_ > options_.maxBytes) {
      fail(std::make_exception_ptr(refusal(QStringLiteral("The installer is larger than the app accepts."))));
      return false;
    }
    auto file = std::make_unique<QFile>(path_);
    // Created here and nowhere else: an existing file is never reused or overwritten.
    if (!file->open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
      fail(std::make_exception_ptr(
          refusal(QStringLiteral("The installer could not be saved: %1.").arg(file->errorString()))));
      return false;
    }
    file_ = std::move(file);
    return true;
  }

  void onData() {
    if (finished_ || !reply_) return;
    idle_.start();
    if (isRedirect(status())) {
      reply_->readAll();  // a redirect's body is not part of the installer
      return;
    }
    if (!onHeaders()) return;
    const QByteArray chunk = reply_->readAll();
    if (chunk.isEmpty()) return;
    // The limit is also applied to the bytes actually received, so a missing or understated
    // Content-Length cannot let more than maxBytes reach the disk.
    if (received_ + chunk.size() > options_.maxBytes) {
      fail(std::make_exception_ptr(refusal(QStringLiteral("The installer is larger than the app accepts."))));
      return;
    }
    if (file_->write(chunk) != chunk.size()) {
      fail(std::make_exception_ptr(
          refusal(QStringLiteral("The installer could not be saved: %1.").arg(file_->errorString()))));
      return;
    }
    received_ += chunk.size();
    // Clamped at 1 in case more arrives than was announced: 512 KiB of 2 MiB reports 0.25.
    if (total_ > 0) report(std::min(1.0, double(received_) / double(total_)));
  }

  void onFinished() {
    if (finished_ || !reply_) return;
    const int code = status();
    // Redirects are handled before the status checks; the HTTP status is checked before the
    // network error, so a 404 reads as "Download failed (HTTP 404)".
    if (isRedirect(code)) {
      followRedirect();
      return;
    }
    if (code != 0 && code != 200) {
      fail(std::make_exception_ptr(refusal(QStringLiteral("Download failed (HTTP %1)").arg(code))));
      return;
    }
    // Status 0 means no HTTP answer arrived at all.
    if (reply_->error() != QNetworkReply::NoError || code == 0) {
      fail(std::make_exception_ptr(CloudException(
          QStringLiteral("unavailable"), QStringLiteral("The download failed: %1.").arg(reply_->errorString()))));
      return;
    }
    // Drains bytes still buffered after the last readyRead, before the length check.
    onData();
    if (finished_) return;
    if (!onHeaders()) return;  // an empty 200 answer still makes an (empty) file
    // Checked only when a size was announced: 1000 bytes received of 1200 announced fails here.
    if (total_ > 0 && received_ != total_) {
      fail(std::make_exception_ptr(CloudException(QStringLiteral("unavailable"),
                                                  QStringLiteral("The download ended early."))));
      return;
    }
    // The flush result and the file's error are both checked, because close itself reports
    // nothing.
    const bool flushed = file_->flush();
    file_->close();
    if (!flushed || file_->error() != QFileDevice::NoError) {
      fail(std::make_exception_ptr(
          refusal(QStringLiteral("The installer could not be saved: %1.").arg(file_->errorString()))));
      return;
    }
    report(1.0);
    // report fails the job when the progress callback throws, so finished_ is checked again before
    // completing.
    if (finished_) return;
    finished_ = true;
    idle_.stop();
    dropReply();
    done_.complete(path_);
  }

  void followRedirect() {
    QUrl target = reply_->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    // Falls back to the raw Location header when no redirect target attribute is set; resolving
    // against the current URL makes relative locations work.
    if (target.isEmpty()) target = QUrl(QString::fromUtf8(reply_->rawHeader("Location")));
    const QUrl next = reply_->url().resolved(target);
    // With maxRedirects 10, the eleventh redirect fails.
    if (++redirects_ > options_.maxRedirects) {
      fail(std::make_exception_ptr(refusal(QStringLiteral("The download was redirected too many times."))));
      return;
    }
    // Every hop must pass the same host rule that downloadInstaller applies to the first address.
    if (!AppUpdateInfo::isAllowedDownloadUrl(next, options_.sites)) {
      fail(std::make_exception_ptr(refusal(QStringLiteral("The download was redirected to a site the app does not trust."))));
      return;
    }
    dropReply();
    request(next);
  }

  void report(double fraction) {
    if (!onProgress_) return;
    try {
      onProgress_(fraction);
    } catch (...) {
      // A throwing progress callback fails the download, so the exception does not escape into a
      // Qt signal handler.
      fail(std::current_exception());
    }
  }

  void dropReply() {
    if (!reply_) return;
    QNetworkReply* reply = reply_;
    // reply_ is cleared before the deferred abort, so handlers that run meanwhile see no reply.
    reply_ = nullptr;
    reply->disconnect(this);
    // Not from inside the reply's own signal: the network stack may still be reporting to it.
    QMetaObject::invokeMethod(
        reply,
        [reply] {
          if (reply->isRunning()) reply->abort();
          reply->deleteLater();
        },
        Qt::QueuedConnection);
  }

  void discardFile() {
    if (file_) {
      file_->close();
      file_.reset();
    }
    // The folder is ours alone: it goes with whatever part of the installer it holds.
    if (!folder_.isEmpty()) QDir(folder_).removeRecursively();
    folder_.clear();
  }

  void fail(std::exception_ptr error) {
    // Only the first failure counts; finished_ turns later calls into no-ops, and the awaiting
    // coroutine receives that first error.
    if (finished_) return;
    finished_ = true;
    idle_.stop();
    dropReply();
    discardFile();
    done_.completeError(std::move(error));
  }

  QUrl url_;
  UpdateProgress onProgress_;
  InstallerDownloadOptions options_;
  Completer<QString> done_;
  QNetworkAccessManager network_;
  // A QPointer, so it reads as null if the reply is deleted elsewhere.
  QPointer<QNetworkReply> reply_;
  QTimer idle_;
  QString folder_;
  QString path_;
  std::unique_ptr<QFile> file_;
  qint64 total_ = 0;
  qint64 received_ = 0;
  int redirects_ = 0;
  bool finished_ = false;
};

// The job's deleter: deleteLater, so the job is never destroyed inside one of its own slots, as
// the class requires.
struct DeleteLater {
  void operator()(QObject* o) const { o->deleteLater(); }
};

#ifdef Q_OS_WIN
// Authenticode: the file's signature, whether it chains to a trusted root, and its signer.
InstallerSignature readAuthenticode(const QString& path) {
  const std::wstring file = QDir::toNativeSeparators(path).toStdWString();
  WINTRUST_FILE_INFO fileInfo{};
  fileInfo.cbStruct = sizeof(fileInfo);
  fileInfo.pcwszFilePath = file.c_str();
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  WINTRUST_DATA data{};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &fileInfo;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  // Verifies without any UI and checks revocation across the whole chain; the verification's state
  // stays open so that the signer can be read, and it is closed below.
  const LONG result = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  InstallerSignature out;
  if (result == ERROR_SUCCESS) {
    out.state = InstallerSignature::State::valid;
    // The signer's name, read while the verification's state is still open.
    if (CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData)) {
      // The first signer's own certificate (index 0 of its chain) supplies the simple display
      // name, at most 512 wide characters.
      CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
      if (signer && signer->csCertChain > 0 && signer->pasCertChain && signer->pasCertChain[0].pCert) {
        wchar_t name[512] = {};
        CertGetNameStringW(signer->pasCertChain[0].pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 512);
        out.publisher = QString::fromWCharArray(name);
      }
    }
  } else if (result == LONG(TRUST_E_NOSIGNATURE) || result == LONG(TRUST_E_SUBJECT_FORM_UNKNOWN) ||
             result == LONG(TRUST_E_PROVIDER_UNKNOWN)) {
    out.state = InstallerSignature::State::unsigned_;
  } else {
    out.state = InstallerSignature::State::invalid;
  }
  // The close call is made whatever the result, releasing the state the verify call opened.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return out;
}
#endif

}  // namespace

void admitInstaller(const QString& path, const InstallerSignatureReader& readSignature,
                    const QString& expectedPublisher) {
  const InstallerSignature signature = readSignature(path);
  // An empty expected publisher admits nothing, not even a valid signature whose signer name is
  // empty.
  const bool admitted = signature.state == InstallerSignature::State::valid && !expectedPublisher.isEmpty() &&
                        signature.publisher == expectedPublisher;
  if (admitted) return;
  QFile::remove(path);
  // rmdir removes only an empty folder, so it runs after the file is gone.
  QDir().rmdir(QFileInfo(path).absolutePath());
  throw AppException(QStringLiteral("The downloaded installer is not signed by a trusted publisher, so it was not started."));
}

QString installerFileName() {
  // sodium_init runs once per process; if it failed, this call and every later one throw.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw CloudException(QStringLiteral("internal"), QStringLiteral("The secure random source is not available."));
  QByteArray raw(16, Qt::Uninitialized);
  // 16 random bytes hex-encode to the 32 lowercase digits between the fixed prefix and ".exe".
  randombytes_buf(raw.data(), size_t(raw.size()));
  return QStringLiteral("ZelvanoSetup-") + QString::fromLatin1(raw.toHex()) + QStringLiteral(".exe");
}

QCoro::Task<QString> downloadInstaller(QString url, UpdateProgress onProgress, InstallerDownloadOptions options) {
  // StrictMode turns malformed text into an invalid URL, which the site check then refuses.
  const QUrl first(url.trimmed(), QUrl::StrictMode);
  if (!AppUpdateInfo::isAllowedDownloadUrl(first, options.sites))
    throw AppException(QStringLiteral("The download link does not point to a site the app trusts."));
  Completer<QString> done;
  // The job belongs to this coroutine: when the coroutine finishes or is destroyed, DeleteLater
  // schedules its deletion.
  std::unique_ptr<InstallerDownload, DeleteLater> job(
      new InstallerDownload(first, std::move(onProgress), std::move(options), done));
  job->start();
  QString path = co_await done;
  co_return path;
}

QCoro::Task<> installWindowsUpdate(UpdateProgress onProgress, QString url) {
#ifdef Q_OS_WIN
  const QString path = co_await downloadInstaller(std::move(url), std::move(onProgress));
  // admitInstaller deletes the file and throws unless it carries a valid signature from the
  // expected publisher, so only an admitted installer reaches startDetached.
  admitInstaller(path, &readAuthenticode);
  // Started directly, never through a command interpreter; the app does not wait for it.
  if (!QProcess::startDetached(QDir::toNativeSeparators(path), {QStringLiteral("/S")}))
    throw AppException(QStringLiteral("The installer could not be started."));
  co_await delay(kHandOverPauseMs);
#else
  Q_UNUSED(onProgress);
  Q_UNUSED(url);
  Q_UNUSED(kHandOverPauseMs);
  // On other systems the call throws before anything is downloaded; the Q_UNUSED lines silence the
  // unused parameters and constant.
  throw AppException(QStringLiteral(
      "Updates can be installed from inside the app only on Windows. Please download the new version for this system from the website."));
  co_return;
#endif
}

void exitApp() {
  // stdio buffers are flushed by hand, because _Exit runs no atexit handlers and no destructors.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace zel::app
