#pragma once
// A column of cards for a long list that builds only what is near the screen and keeps the
// cards of items that did not change.
//
// The owner hands over the whole list on every change (`setItems`): each item has a key, the
// value the card draws, and how to build the card. A card whose key and value are unchanged is
// kept as it is (moved if its place changed); a changed one is built anew; cards of items that
// left the list are removed. Only the first `pageSize` cards are built at first; the list
// builds another page when the scroll area it sits in comes within a screen of its end, so a
// list of thousands costs what one screen costs.
//
// UI thread only. The list finds its scroll area among its ancestors when it is shown.
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

class QScrollArea;
class QVBoxLayout;

namespace zel::app {

class LazyCardList : public QWidget {
  Q_OBJECT
 public:
  struct Item {
    QString key;
    std::shared_ptr<const void> value;
    bool (*same)(const void*, const void*) = nullptr;
    std::function<QWidget*()> build;
  };

  // An item drawing a value of type T (compared with ==).
  template <typename T>
  static Item item(QString key, T value, std::function<QWidget*(const T&)> build) {
    auto shared = std::make_shared<const T>(std::move(value));
    Item it;
    it.key = std::move(key);
    it.value = shared;
    it.same = [](const void* a, const void* b) { return *static_cast<const T*>(a) == *static_cast<const T*>(b); };
    it.build = [shared, build = std::move(build)] { return build(*shared); };
    return it;
  }

  explicit LazyCardList(int spacing = 8, int pageSize = 20, QWidget* parent = nullptr);

  void setItems(std::vector<Item> items);
  int itemCount() const { return static_cast<int>(items_.size()); }
  int builtCount() const { return static_cast<int>(cards_.size()); }
  QWidget* cardAt(int index) const;
  // Builds the next page now.
  void showMore();
  // How many cards were built since the list was made, and how many of them replaced a card
  // of the same key (what a change cost).
  int buildsSoFar() const { return builds_; }
  int rebuildsSoFar() const { return rebuilds_; }

 signals:
  // The list reached its last built card and has nothing more to build (owners that page
  // their data fetch the next page then).
  void nearEnd();

 protected:
  void showEvent(QShowEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  struct Card {
    QString key;
    std::shared_ptr<const void> value;
    QPointer<QWidget> widget;
  };
  void place(int wanted);
  void attachScroll();
  void checkNearEnd();
  void queueCheck();

  QVBoxLayout* col_;
  int pageSize_;
  int wanted_;
  int builds_ = 0;
  int rebuilds_ = 0;
  std::vector<Item> items_;
  std::vector<Card> cards_;
  QPointer<QScrollArea> scroll_;
  bool checkQueued_ = false;
};

}  // namespace zel::app
