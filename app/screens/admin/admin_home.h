#pragma once
// The administrator's home: the platform's figures, the exam mix, fourteen days of revenue,
// what needs attention, the latest activity and the quick actions; the way into every other
// admin screen (admin_routes.h). The authentication gate shows it for role "admin".
//
// Everything it shows comes from providers and is redrawn whenever one of them delivers.
// Threads: UI thread.
#include <QWidget>

namespace zel::app {

class AdminHome : public QWidget {
  Q_OBJECT
 public:
  explicit AdminHome(QWidget* parent = nullptr);
};

}  // namespace zel::app
