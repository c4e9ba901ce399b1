#pragma once
// The frame of the student area: four tabs behind a bottom bar (narrow windows) or a side rail
// (from 600 wide; extended with labels beside the icons above 1024). The selected tab lives in
// studentTabProvider, so any part of the student area can switch tabs.
#include <QAbstractButton>
#include <QString>
#include <QWidget>
#include <array>
#include <functional>

class QStackedWidget;

namespace zel::app {

class Slot;

// One destination of the rail or the bottom bar.
class NavDestination : public QAbstractButton {
  Q_OBJECT
 public:
  enum class Style { bar, rail, extended };
  NavDestination(const QString& label, const QString& icon, const QString& selectedIcon, Style style,
                 QWidget* parent = nullptr);
  void setStyle(Style style);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  QString icon_;
  QString selectedIcon_;
  Style style_;
  bool hover_ = false;
};

class NavigationRail : public QWidget {
  Q_OBJECT
 public:
  NavigationRail(bool extended, std::function<void(int)> onSelect, QWidget* parent = nullptr);
  void setExtended(bool extended);
  bool isExtended() const { return extended_; }
  void setSelected(int index);
  NavDestination* destination(int index) const { return items_[static_cast<size_t>(index)]; }

 private:
  bool extended_;
  std::array<NavDestination*, 4> items_{};
};

class BottomNavBar : public QWidget {
  Q_OBJECT
 public:
  explicit BottomNavBar(std::function<void(int)> onSelect, QWidget* parent = nullptr);
  void setSelected(int index);
  NavDestination* destination(int index) const { return items_[static_cast<size_t>(index)]; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::array<NavDestination*, 4> items_{};
};

class StudentShell : public QWidget {
  Q_OBJECT
 public:
  enum class Layout { bottomBar, rail, extendedRail };
  // Makes a tab's view as a child of `parent`, the place it stays in.
  using TabFactory = std::function<QWidget*(QWidget* parent)>;

  StudentShell(QWidget* parent = nullptr);

  Layout currentLayout() const { return layout_; }
  int selectedIndex() const { return selected_; }
  QWidget* tabView(int index) const;
  QWidget* content() const;
  NavigationRail* rail() const { return rail_; }
  BottomNavBar* bottomBar() const { return bar_; }

  // The view of the Profile tab; until one is installed the tab shows a placeholder. The view
  // is made the first time the tab is shown (until then tabView(3) is an empty stand-in): the
  // profile page is the costliest of the four to build, and building it with the shell
  // doubled the time to the home's first frame.
  static TabFactory setProfileTabFactory(TabFactory factory);
  // Builds the four tab views instead of the live ones (the screen gallery feeds fixture data);
  // a null view leaves that tab to its usual placeholder.
  using TabViewsFactory = std::function<QWidget*(int index)>;
  static TabViewsFactory setTabViewsFactory(TabViewsFactory factory);

  static constexpr int kContentMaxWidth = 1200;

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void showEvent(QShowEvent* e) override;

 private:
  int _select(int index);
  void showIndex(int index);
  void relayout(bool force);
  int windowWidth() const;

  Layout layout_ = Layout::bottomBar;
  bool built_ = false;
  int selected_ = 0;
  Slot* root_;
  QStackedWidget* stack_ = nullptr;
  QWidget* profileStandIn_ = nullptr;  // in the Profile tab's place until it is first shown
  QWidget* contentBox_ = nullptr;
  NavigationRail* rail_ = nullptr;
  BottomNavBar* bar_ = nullptr;
};

}  // namespace zel::app
