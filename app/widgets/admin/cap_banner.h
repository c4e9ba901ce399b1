#pragma once
// The notice card above an admin list that shows only part of its documents: an info icon and
// one line saying how much is shown and how to reach the rest. It never promises more than
// the list does: the admin lists page through every document and search asks the store, so
// the notice names what is loaded, not a limit.
#include <QFrame>
#include <QString>
#include <cstdint>

class QLabel;

namespace zel::app {

class CapBanner : public QFrame {
  Q_OBJECT
 public:
  explicit CapBanner(const QString& text = {}, QWidget* parent = nullptr);
  void setText(const QString& text);
  QString text() const;

  // "Showing the newest 200 of 5000 exams — older ones load as you scroll." The total may be
  // unknown (negative): "Showing the newest 200 exams — older ones load as you scroll."
  static QString pagedText(int shown, int64_t total, const QString& noun);

 private:
  QLabel* label_;
};

}  // namespace zel::app
