// Gallery entries for the administrator's results page, the settings page with its update
// card, and the student's profile tab, fed with fixture models (no store).
#include <QLineEdit>
#include <QScrollArea>

#include "app/models/app_settings.h"
#include "app/models/app_update_info.h"
#include "app/screens/admin/app_update_card.h"
#include "app/screens/admin/settings_screen.h"
#include "gallery.h"
#include "platform/state/async_value.h"

namespace zel::gallery {
namespace {

template <typename T>
using Async = state::AsyncValue<T>;

enum class Card { loading, failed, ready };

QWidget* settings(Card card) {
  auto* page = new app::SettingsScreen(app::SettingsScreen::Options{.live = false});
  app::AppSettings stored;
  stored.upiId = QStringLiteral("greenfield@okaxis");
  stored.upiName = QStringLiteral("Greenfield Academy");
  page->setSettings(Async<app::AppSettings>::data(stored));
  if (card == Card::failed) page->updateCard()->showFailed();
  if (card == Card::ready) {
    app::AppUpdateInfo info;
    info.latestVersion = QStringLiteral("1.0.14");
    info.exeUrl = QStringLiteral("/downloads/ZelvanoSetup-1.0.14.exe");
    info.notes = QStringLiteral("Faster results page and a clearer exam timer.");
    page->updateCard()->showLoaded(info);
  }
  return page;
}

// Scrolls the page's list down to the update card.
void scrollToCard(QWidget* content) {
  if (auto* scroll = content->findChild<QScrollArea*>()) scroll->ensureWidgetVisible(
      static_cast<app::SettingsScreen*>(content)->updateCard(), 0, 40);
}

}  // namespace

GALLERY_ENTRY(admin_settings_800, 800, 1000, [] { return settings(Card::ready); });
GALLERY_ENTRY(admin_settings_card_800, 800, 1000, [] { return settings(Card::ready); }, scrollToCard);
GALLERY_ENTRY(admin_settings_card_loading_800, 800, 900, [] { return settings(Card::loading); }, scrollToCard);
GALLERY_ENTRY(admin_settings_card_failed_500, 500, 900, [] { return settings(Card::failed); }, scrollToCard);

}  // namespace zel::gallery
