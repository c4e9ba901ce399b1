/*
 * Builds the open-source licences page as a scrolling column: the logo, the app's name and version
 * and a short introduction, then one card per shipped component. The components come from a fixed
 * list that is built once and shared, and the cards follow its order. Each card shows the
 * component's name and role on the left and its licence on the right.
 */
#include "app/screens/student/licences_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/core/theme.h"
#include "app/screens/auth/auth_widgets.h"

namespace zel::app {

namespace {

// Turns a UTF-8 literal into a QString, so that every string on the page is read the same way.
QString s(const char* utf8) { return QString::fromUtf8(utf8); }

}  // namespace

// A function-local static: it is built on the first call, then returned by reference to the page
// and to any other caller, with the same entries in the same order.
const std::vector<ShippedComponent>& LicencesPage::components() {
  // Checked against each package's /usr/share/doc/<package>/copyright.
  static const std::vector<ShippedComponent> list{
      {s("Qt 6"), s("Windows, widgets, networking and images"), s("GNU LGPL version 3")},
      {s("QCoro"), s("Coroutines over Qt"), s("MIT License")},
      {s("SQLite"), s("The local database"), s("Public domain")},
      {s("libsodium"), s("Password hashing and secure random numbers"), s("ISC License")},
      {s("OpenSSL"), s("Sign-in token checks and secure connections"), s("Apache License 2.0")},
      {s("libqrencode"), s("QR codes for UPI payments"), s("GNU LGPL version 2.1 or later")},
      {s("gperftools (tcmalloc)"), s("Memory allocation"), s("BSD 3-Clause License")},
      {s("Inter"), s("The app's typeface"), s("SIL Open Font License 1.1")},
      {s("JetBrains Mono"), s("The exam clock's typeface"), s("Apache License 2.0")},
      {s("Material Design Icons"), s("Icons"), s("Apache License 2.0")},
      {s("Bootstrap Icons"), s("Navigation icons"), s("MIT License")},
      {s("Noto Color Emoji"), s("Emoji"), s("SIL Open Font License 1.1")},
  };
  return list;
}

LicencesPage::LicencesPage(const QString& version, QWidget* parent) : QWidget(parent) {
  setObjectName(s("licencesPage"));
  QScrollArea* scroll = scrollingPage(this, s("Open-source licenses"));

  auto* column = new QWidget;
  auto* col = new QVBoxLayout(column);
  col->setContentsMargins(16, 16, 16, 24);
  col->setSpacing(10);
  auto* logo = new RoundedLogo(64, 16);
  col->addWidget(logo, 0, Qt::AlignHCenter);
  auto* name = styledLabel(s("Zelvano"), TextStyle::titleLarge);
  name->setAlignment(Qt::AlignHCenter);
  col->addWidget(name);
  // An empty version string gives the bare word "Version"; any other string is appended after
  // "Version ".
  auto* versionLabel = styledLabel(version.isEmpty() ? s("Version") : s("Version ") + version, TextStyle::bodyMedium, true);
  versionLabel->setObjectName(s("licencesVersion"));
  versionLabel->setAlignment(Qt::AlignHCenter);
  col->addWidget(versionLabel);
  auto* intro = styledLabel(s("Zelvano is built on these open-source projects. Each is used under its own licence."),
                            TextStyle::bodySmall, true);
  intro->setWordWrap(true);
  intro->setAlignment(Qt::AlignHCenter);
  col->addWidget(intro);
  col->addSpacing(6);
  // One card per entry, in the list's order.
  for (const ShippedComponent& c : components()) {
    QFrame* card = formCard(14);
    card->setObjectName(s("licence"));
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(styledLabel(c.name, TextStyle::titleSmall));
    texts->addWidget(styledLabel(c.role, TextStyle::bodySmall, true));
    row->addLayout(texts, 1);
    auto* licence = styledLabel(c.licence, TextStyle::labelMedium);
    licence->setObjectName(s("licenceName"));
    licence->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    licence->setWordWrap(true);
    row->addWidget(licence);
    // The row is added inside the card's own layout, which is taken to be a vertical box.
    static_cast<QVBoxLayout*>(card->layout())->addLayout(row);
    col->addWidget(card);
  }
  // The stretch keeps the cards at the top when the list is shorter than the view.
  col->addStretch(1);
  scroll->setWidget(centredColumn(column, 640));
}

}  // namespace zel::app
