/*
 * Loads https images through a disk cache keyed by a hash of the URL and shows them in
 * NetworkImage. ImageCache::load tries the cached file, then an installed Fetcher that claims the
 * URL, then a GET on its own QNetworkAccessManager; it checks size, https on the final URL and
 * that the bytes decode, then writes them to the cache. NetworkImage::setUrl bumps a generation
 * counter and starts fetch, whose result is applied only while the widget exists and no newer URL
 * has been set.
 */
#include "platform/ui/network_image.h"

#include <QCoro/QCoroNetworkReply>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QBuffer>
#include <QNetworkReply>
#include <QPainter>
#include <QPainterPath>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTimer>

#include "platform/base/errors.h"
#include "platform/ui/color_scheme.h"
#include "platform/ui/icons.h"

namespace zel::ui {

namespace {
QImage decode(const QByteArray& bytes) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  // Refuse images whose decoded size would be absurd, whatever the file says.
  if (reader.size().isValid() && qint64(reader.size().width()) * reader.size().height() > 64LL * 1024 * 1024)
    return {};
  return reader.read();
}
}  // namespace

ImageCache::ImageCache(QString dir) : dir_(std::move(dir)) {}

ImageCache& ImageCache::shared() {
  static ImageCache cache(defaultDir());
  return cache;
}

QString ImageCache::defaultDir() {
  return QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/images");
}

bool ImageCache::isAllowed(const QUrl& url) {
  // Only https URLs with a host pass; the cache and load both reject anything else.
  return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

QString ImageCache::cacheKey(const QUrl& url) {
  // The hex SHA-256 of the fully encoded URL is a 64-character name with no path separators, so
  // every URL maps to one file directly in dir_.
  return QString::fromLatin1(
      QCryptographicHash::hash(url.toString(QUrl::FullyEncoded).toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString ImageCache::pathFor(const QUrl& url) const { return dir_ + QLatin1Char('/') + cacheKey(url); }

QImage ImageCache::cached(const QUrl& url) const {
  if (!isAllowed(url)) return {};
  QFile f(pathFor(url));
  // A missing file, one that cannot be opened and one over kMaxBytes are all treated as a cache
  // miss.
  if (!f.open(QIODevice::ReadOnly) || f.size() > kMaxBytes) return {};
  return decode(f.readAll());
}

QNetworkAccessManager* ImageCache::nam() {
  if (!nam_) {
    // Created on first use with no parent; this redirect policy refuses redirects from https to
    // http.
    nam_ = new QNetworkAccessManager();
    nam_->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
  }
  return nam_;
}

namespace {
// The default Fetcher has empty functions, so load uses the network until setFetcher installs one.
ImageCache::Fetcher& fetcher() {
  static ImageCache::Fetcher f;
  return f;
}
}  // namespace

void ImageCache::setFetcher(Fetcher f) { fetcher() = std::move(f); }

QCoro::Task<QImage> ImageCache::load(QUrl url) {
  if (!isAllowed(url)) {
    throw CloudException(QStringLiteral("invalid-argument"), QStringLiteral("Only https image addresses are loaded."));
  }
  QImage hit = cached(url);
  if (!hit.isNull()) co_return hit;

  // The Fetcher is copied, so a setFetcher call during the await does not replace the functions
  // being run.
  if (const Fetcher f = fetcher(); f.handles && f.fetch && f.handles(url)) {
    const QByteArray bytes = co_await f.fetch(url);
    // Here the limit is checked only after the whole body is in memory, unlike the network path
    // below.
    if (bytes.size() > kMaxBytes) throw CloudException(QStringLiteral("data-loss"), QStringLiteral("The image is too large."));
    QImage image = decode(bytes);
    if (image.isNull()) throw CloudException(QStringLiteral("data-loss"), QStringLiteral("The address did not return an image."));
    QDir().mkpath(dir_);
    QSaveFile out(pathFor(url));
    if (out.open(QIODevice::WriteOnly)) {
      out.write(bytes);
      out.commit();
    }
    co_return image;
  }

  QNetworkRequest request(url);
  request.setTransferTimeout(kTimeoutMs);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  QNetworkReply* reply = nam()->get(request);
  QPointer<QNetworkReply> guard = reply;
  // A body larger than the limit is cut off rather than read into memory.
  QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [guard](qint64 received, qint64) {
    // Aborting turns the reply into an error, so load then throws "unavailable".
    if (guard && received > kMaxBytes) guard->abort();
  });
  co_await qCoro(reply).waitForFinished();
  // Everything needed is read before deleteLater, and the reply is not touched afterwards.
  const auto error = reply->error();
  const QUrl finalUrl = reply->url();
  const QByteArray bytes = error == QNetworkReply::NoError ? reply->readAll() : QByteArray();
  const QString errorString = reply->errorString();
  reply->deleteLater();
  if (error != QNetworkReply::NoError) {
    throw CloudException(QStringLiteral("unavailable"), QStringLiteral("Image download failed: ") + errorString);
  }
  // Checked on the URL after redirects, so an address that ends outside https is rejected even
  // after a successful download.
  if (finalUrl.scheme() != QLatin1String("https")) {
    throw CloudException(QStringLiteral("invalid-argument"), QStringLiteral("Only https image addresses are loaded."));
  }
  QImage image = decode(bytes);
  if (image.isNull()) {
    throw CloudException(QStringLiteral("data-loss"), QStringLiteral("The address did not return an image."));
  }
  QDir().mkpath(dir_);
  // Stored under the requested URL, not the final one, so the next cached() call for the same
  // address hits.
  QSaveFile out(pathFor(url));
  if (out.open(QIODevice::WriteOnly)) {
    out.write(bytes);
    out.commit();  // a failed cache write costs a later refetch, nothing more
  }
  co_return image;
}

NetworkImage::NetworkImage(QWidget* parent, ImageCache* cache)
    : QWidget(parent), cache_(cache ? cache : &ImageCache::shared()) {
  setObjectName(QStringLiteral("zel_network_image"));
}

void NetworkImage::setUrl(const QUrl& url) {
  url_ = url;
  image_ = QImage();
  // Bumping the generation makes any fetch still in flight drop its result.
  ++generation_;
  if (url.isEmpty()) {
    setState(State::empty);
    return;
  }
  setState(State::loading);
  // The task is not awaited; it finishes on its own and reports through setState.
  fetch(this, cache_, url, generation_);
}

// The widget is held through a QPointer and every argument is taken by value, because the
// coroutine outlives this call and possibly the widget.
QCoro::Task<> NetworkImage::fetch(QPointer<NetworkImage> self, ImageCache* cache, QUrl url, int generation) {
  QImage image;
  bool ok = true;
  try {
    image = co_await cache->load(url);
  } catch (...) {
    ok = false;
    qWarning().noquote() << "image" << errorText(std::current_exception());
  }
  // A result for a destroyed widget or an older URL is dropped.
  if (!self || self->generation_ != generation) co_return;
  self->image_ = image;
  self->setState(ok ? State::loaded : State::failed);
}

void NetworkImage::setState(State s) {
  state_ = s;
  update();
  emit stateChanged(s);
}

void NetworkImage::setRadius(double r) {
  radius_ = r;
  update();
}

void NetworkImage::setContain(bool contain) {
  contain_ = contain;
  update();
}

void NetworkImage::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  QPainterPath clip;
  clip.addRoundedRect(QRectF(rect()), radius_, radius_);
  p.setClipPath(clip);
  if (state_ == State::loaded && !image_.isNull()) {
    // Contain fits the whole image inside; otherwise it covers the widget and the clip crops the
    // overflow. Example: a 200x100 image in a 100x100 widget is 100x50 at y 25 with contain, or
    // 200x100 at x -50 without it.
    const QSize target = image_.size().scaled(size(), contain_ ? Qt::KeepAspectRatio : Qt::KeepAspectRatioByExpanding);
    const QRect r(QPoint((width() - target.width()) / 2, (height() - target.height()) / 2), target);
    p.drawImage(r, image_);
    return;
  }
  p.fillRect(rect(), scheme().surfaceContainer);
  if (state_ == State::failed || state_ == State::empty) {
    // The placeholder icon is half the smaller side, at most 32: a 40x40 widget gets 20.
    const int s = std::min(32, std::min(width(), height()) / 2);
    Icons::paint(p, QRectF(rect()), QStringLiteral("image"), scheme().onSurfaceVariant, s);
  }
}

}  // namespace zel::ui
