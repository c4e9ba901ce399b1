#pragma once
// The authentication gate: the first page, which shows what fits the signed-in state.
#include <QWidget>

namespace zel::app {

class AuthGate : public QWidget {
  Q_OBJECT
 public:
  explicit AuthGate(QWidget* parent = nullptr);
};

}  // namespace zel::app
