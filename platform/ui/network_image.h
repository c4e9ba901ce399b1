#pragma once
// Images from the network with an on-disk cache. Only https addresses are fetched; anything
// else (http, file, data, relative) is refused before any request is made. Cache files are
// named by the SHA-256 of the address, so no part of an address ever becomes a path.
#include <QCoro/QCoroTask>
#include <QImage>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>
#include <functional>

namespace zel::ui {

class ImageCache {
 public:
  static constexpr qint64 kMaxBytes = 20 * 1024 * 1024;
  static constexpr int kTimeoutMs = 30000;

  // Caches under `dir` (created on demand).
  explicit ImageCache(QString dir);
  // The shared cache under the app's cache location.
  static ImageCache& shared();
  static QString defaultDir();

  static bool isAllowed(const QUrl& url);

  // Another way to fetch some https addresses than a plain request: a school's server serves
  // its images over the app's signed-in link, not to anyone who asks. handles says which
  // addresses; fetch answers their bytes or throws CloudException. Process-wide; empty
  // functions remove it. UI thread only.
  struct Fetcher {
    std::function<bool(const QUrl&)> handles;
    std::function<QCoro::Task<QByteArray>(QUrl)> fetch;
  };
  static void setFetcher(Fetcher fetcher);
  static QString cacheKey(const QUrl& url);
  QString pathFor(const QUrl& url) const;
  QString dir() const { return dir_; }

  // The image at `url`, from the cache when present, else fetched and then cached.
  // Throws CloudException: "invalid-argument" for a refused address, "unavailable" for a
  // failed fetch, "data-loss" for bytes that are not an image.
  QCoro::Task<QImage> load(QUrl url);
  // The cached image, or a null image when not cached (or unreadable).
  QImage cached(const QUrl& url) const;

 private:
  QString dir_;
  QNetworkAccessManager* nam();
  QPointer<QNetworkAccessManager> nam_;
};

// Shows one network image scaled to cover its box with rounded corners; a soft
// placeholder while loading and an image icon when it fails.
class NetworkImage : public QWidget {
  Q_OBJECT
 public:
  enum class State { empty, loading, loaded, failed };
  explicit NetworkImage(QWidget* parent = nullptr, ImageCache* cache = nullptr);
  void setUrl(const QUrl& url);
  void setRadius(double r);
  // Fit the whole image inside the box instead of covering it.
  void setContain(bool contain);
  State state() const { return state_; }
  QImage image() const { return image_; }

 signals:
  void stateChanged(zel::ui::NetworkImage::State state);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  static QCoro::Task<> fetch(QPointer<NetworkImage> self, ImageCache* cache, QUrl url, int generation);
  void setState(State s);
  ImageCache* cache_;
  QUrl url_;
  QImage image_;
  State state_ = State::empty;
  double radius_ = 12;
  bool contain_ = false;
  int generation_ = 0;
};

}  // namespace zel::ui
