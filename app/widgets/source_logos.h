#pragma once
// The small pictures of the places a student may have heard of the app. Every logo but
// Google's can be painted in one colour instead of its own.
#include <QByteArray>
#include <QColor>
#include <QString>
#include <QWidget>
#include <optional>

namespace zel::app {

class SourceLogos {
 public:
  SourceLogos() = delete;

  static constexpr int kDefaultSize = 28;

  static QWidget* instagram(int size = kDefaultSize, std::optional<QColor> override = std::nullopt);
  static QWidget* youtube(int size = kDefaultSize, std::optional<QColor> override = std::nullopt);
  // The Google mark keeps its four colours.
  static QWidget* google(int size = kDefaultSize);
  static QWidget* friend_(int size = kDefaultSize, std::optional<QColor> override = std::nullopt);
  static QWidget* other(int size = kDefaultSize, std::optional<QColor> override = std::nullopt);

  // The vector picture behind each logo, by source key ("instagram", "youtube", "google",
  // "friend", "other"); empty for an unknown key.
  static QByteArray svg(const QString& key);
  // The logo for a source key (nullptr for an unknown key); `override` is ignored for Google.
  static QWidget* forKey(const QString& key, int size = kDefaultSize, std::optional<QColor> override = std::nullopt);

  // The indigo of the line drawings.
  static inline const QColor indigo{0x5E, 0x6A, 0xD2};
};

}  // namespace zel::app
