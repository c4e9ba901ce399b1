/*
 * A page that explains a down server link and offers Retry. setStatus fills three labels from a
 * cloud::LinkStatus: a title and advice chosen by its code through titleFor and adviceFor, and
 * between them the link's own reason text. retry awaits ServerLink::reconnect with the button
 * disabled and the retrying_ flag set, so repeated clicks start no second attempt. It then
 * restores the button and, if the link is still down, shows the new status.
 */
#include "app/screens/auth/server_unreachable_screen.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/core/theme.h"
#include "platform/base/task.h"
#include "platform/ui/icons.h"
#include "platform/ui/responsive.h"

namespace zel::app {

namespace {
QString s(const char* text) { return QString::fromUtf8(text); }

// Word-wrapped and selectable with the mouse, so the reason and advice can be copied out and
// passed on to whoever runs the server.
QLabel* centred(const QString& text, TextStyle style, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  AppTheme::style(l, style);
  l->setAlignment(Qt::AlignHCenter);
  l->setWordWrap(true);
  l->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return l;
}
}  // namespace

// Known codes get their own title. Any other code, including an empty one, falls through to the
// generic "not answering" title.
QString ServerUnreachableScreen::titleFor(const QString& code) {
  if (code == QLatin1String("unresolved")) return s("This computer does not know the server's name");
  if (code == QLatin1String("untrusted")) return s("The server's certificate is not trusted");
  if (code == QLatin1String("wrong-host")) return s("The server's certificate is for another name");
  if (code == QLatin1String("tls")) return s("The secure connection to the server failed");
  return s("The school's server is not answering");
}

// Matches the same codes as titleFor, so a page's title and advice always describe the same cause;
// unknown codes get the generic check.
QString ServerUnreachableScreen::adviceFor(const QString& code) {
  if (code == QLatin1String("unresolved"))
    return s("Add the name to this computer's hosts file or to the school's DNS, or put the server's address in "
             "server.url of zelvano.json (the certificate must then be made for that address).");
  if (code == QLatin1String("untrusted"))
    return s("server.caFile in zelvano.json must be the authority that signed the server's certificate. A relative "
             "path is read from the folder of zelvano.json.");
  if (code == QLatin1String("wrong-host"))
    return s("Use in server.url the name the certificate was made for, or make the certificate for this name.");
  if (code == QLatin1String("tls")) return s("Check the server's certificate and that server.url starts with wss://.");
  return s("Check that zelvano-server is running on that computer and that this computer is on the school's "
           "network.");
}

ServerUnreachableScreen::ServerUnreachableScreen(QWidget* parent) : QWidget(parent) {
  setObjectName(s("ServerUnreachableScreen"));
  setProperty("role", s("page"));
  setAttribute(Qt::WA_StyledBackground);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(24, 24, 24, 24);
  outer->addStretch(1);
  auto* column = new QWidget(this);
  auto* col = new QVBoxLayout(column);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  auto* icon = new QLabel(column);
  // Uses the widget's pixel ratio at construction to render the 48 px icon sharply.
  icon->setPixmap(ui::Icons::pixmap(s("cloud_off"), 48, AppTheme::light().colors().primary, devicePixelRatioF()));
  col->addWidget(icon, 0, Qt::AlignHCenter);
  col->addSpacing(16);
  // The three labels start empty; until setStatus runs, the page shows only the icon, the note and
  // Retry.
  title_ = centred(QString(), TextStyle::titleMedium, column);
  title_->setObjectName(s("title"));
  col->addWidget(title_);
  col->addSpacing(10);
  reason_ = centred(QString(), TextStyle::bodyMedium, column);
  reason_->setObjectName(s("reason"));
  col->addWidget(reason_);
  col->addSpacing(10);
  advice_ = centred(QString(), TextStyle::bodySmall, column);
  advice_->setObjectName(s("advice"));
  advice_->setProperty("tone", s("muted"));
  col->addWidget(advice_);
  col->addSpacing(6);
  auto* keepTrying = centred(s("Zelvano keeps trying and carries on by itself as soon as the server answers."),
                             TextStyle::bodySmall, column);
  keepTrying->setProperty("tone", s("muted"));
  col->addWidget(keepTrying);
  col->addSpacing(20);
  retry_ = new QPushButton(s("Retry"), column);
  retry_->setObjectName(s("retry"));
  retry_->setProperty("variant", s("outlined"));
  retry_->setIcon(ui::Icons::icon(s("refresh"), AppTheme::light().colors().primary, 18));
  retry_->setCursor(Qt::PointingHandCursor);
  connect(retry_, &QPushButton::clicked, this, [this] { spawn(retry(), "server link: retry"); });
  col->addWidget(retry_, 0, Qt::AlignHCenter);
  // The column takes the page's width up to 520 px and the height its wrapped texts need at that
  // width; placed by alignment alone it was given its narrowest width and the texts were cut.
  outer->addWidget(new ui::MaxWidthBox(column, 520, this));
  outer->addStretch(1);
}

void ServerUnreachableScreen::setStatus(const cloud::LinkStatus& status) {
  title_->setText(titleFor(status.code));
  // The reason is shown as the link reports it, with no mapping, between the translated title and
  // advice.
  reason_->setText(status.reason);
  advice_->setText(adviceFor(status.code));
}

QCoro::Task<> ServerUnreachableScreen::retry() {
  // retrying_ also guards against a click that arrives before the disabled state takes effect.
  if (retrying_) co_return;
  QPointer<ServerUnreachableScreen> self(this);
  retrying_ = true;
  retry_->setEnabled(false);
  retry_->setText(s("Trying…"));
  const cloud::LinkStatus st = co_await cloud::ServerLink::reconnect();
  // If the page was destroyed during reconnect, no member is touched. Only existence is checked
  // here, not whether the page is still shown.
  if (!self) co_return;
  retrying_ = false;
  retry_->setEnabled(true);
  retry_->setText(s("Retry"));
  // On success nothing is updated, and the page keeps the status it showed before the retry.
  if (st.isDown()) setStatus(st);
}

}  // namespace zel::app
