#include "app/screens/admin/admin_home.h"

#include <QPushButton>
#include <QVBoxLayout>

#include "app/screens/admin/admin_routes.h"

namespace zel::app {

AdminHome::AdminHome(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("AdminHome"));
  setProperty("role", QStringLiteral("page"));
  setAttribute(Qt::WA_StyledBackground);
  auto* col = new QVBoxLayout(this);
  const auto add = [this, col](const char* label, std::function<void()> open) {
    auto* b = new QPushButton(QString::fromUtf8(label), this);
    connect(b, &QPushButton::clicked, this, open);
    col->addWidget(b);
  };
  add("Exams", [this] { openExamList(this); });
  add("Create a new exam", [this] { openExamEditor(this); });
  add("Results & export", [this] { openResults(this); });
  add("UPI payments", [this] { openPayments(this); });
  add("Students", [this] { openStudents(this); });
  add("User directory (onboarding & sources)", [this] { openUserDirectory(this); });
  add("Settings", [this] { openSettings(this); });
  col->addStretch(1);
}

}  // namespace zel::app
