#pragma once
// The open-source licences page: the app's logo, name and version, then every library and font
// the program ships with, each with what it does here and its licence.
#include <QString>
#include <QWidget>
#include <vector>

namespace zel::app {

struct ShippedComponent {
  QString name;
  QString role;
  QString licence;
};

class LicencesPage : public QWidget {
  Q_OBJECT
 public:
  explicit LicencesPage(const QString& version, QWidget* parent = nullptr);

  // What the program ships with, as the Debian packages it is built from record the licences.
  static const std::vector<ShippedComponent>& components();
};

}  // namespace zel::app
