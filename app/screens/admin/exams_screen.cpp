/*
 * Shows administrators a paged, searchable list of exam cards filtered by folder, with Edit,
 * Publish or Unpublish, Results and Delete on each card. A PagedLoader reads pages for the listed
 * query and folder, and a watch on one page's worth of the folder's store query (watchTop, onTop)
 * patches the shown cards as exams appear, change or go. shown_ holds the shown exams in list
 * order and cardOf_ maps each id to its card; every add, replace and remove updates both. Folder
 * counts are read after the first page, and a generation number drops any older read that finishes
 * late. Typing is debounced before the list restarts, and returning to this page in its page stack
 * reloads it.
 */
#include "app/screens/admin/exams_screen.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "app/core/rounding.h"
#include "app/core/theme.h"
#include "app/core/utils.h"
#include "app/providers/providers.h"
#include "app/screens/admin/admin_list_body.h"
#include "app/screens/admin/admin_routes.h"
#include "app/screens/student/exam_page_bar.h"
#include "app/services/exam_list_query.h"
#include "app/widgets/admin/cap_banner.h"
#include "app/widgets/admin/paged_list.h"
#include "app/widgets/common/app_toast.h"
#include "app/widgets/common/dashboard_search.h"
#include "app/widgets/common/empty_state.h"
#include "app/widgets/common/loading_view.h"
#include "app/widgets/common/status_chip.h"
#include "app/widgets/student/student_blocks.h"
#include "platform/base/errors.h"
#include "platform/base/task.h"
#include "platform/ui/flow_layout.h"
#include "platform/ui/icons.h"
#include "platform/ui/modal.h"
#include "platform/ui/page_stack.h"
#include "platform/ui/refresh.h"
#include "platform/ui/responsive.h"

namespace zel::app {

namespace {

// Cards and the floating button always take the light theme's colours, whatever theme is active
// elsewhere.
const ui::ColorScheme& colors() { return AppTheme::light().colors(); }
// Wraps text in double quotes for messages, so Algebra becomes "Algebra".
QString q(const QString& text) { return QStringLiteral("\"") + text + QStringLiteral("\""); }

// Typing pauses this long before the store is asked: one walk per word, not per key.
constexpr int kSearchDelayMs = 250;
// At most this many paid orders are named in the delete warning. With 11 paid orders, 8 lines are
// listed and then "and 3 more".
constexpr int kPaidOrdersNamed = 8;
// A page fills a tall window a few times over; the next one comes as the list nears its end.
// Cards are whole widgets, so a smaller page shows the list sooner.
constexpr int kPageSize = 30;

// Each call reads the current service from the app container, so no pointer is kept across awaits.
std::shared_ptr<ExamService> exams() { return state::appContainer().read(examServiceProvider); }
std::shared_ptr<OrderService> orders() { return state::appContainer().read(orderServiceProvider); }

// An exam with an empty folder is shown and described as being in "General".
QString folderOf(const ExamModel& exam) { return exam.folder.isEmpty() ? QStringLiteral("General") : exam.folder; }

// An error whose text is empty still gives the toast something to say.
QString errorOf(const std::exception_ptr& e) {
  const QString text = errorText(e);
  return text.isEmpty() ? QStringLiteral("Unknown error") : text;
}

// Appends to the button's existing style sheet, so its own rules stay. The border gets red at 40%
// alpha, and the icons and the "buttonText" label turn fully red.
void paintDanger(IconTextButton* button) {
  const QColor red = AppColors::red;
  QColor border = red;
  border.setAlphaF(0.4);
  button->setStyleSheet(button->styleSheet() + QStringLiteral(" QPushButton { border: 1px solid %1; }")
                                                   .arg(border.name(QColor::HexArgb)));
  for (auto* icon : button->findChildren<ui::IconView*>()) icon->setColor(red);
  if (auto* text = button->findChild<QLabel*>(QStringLiteral("buttonText")))
    text->setStyleSheet(QStringLiteral("color: %1;").arg(red.name()));
}

}  // namespace

// ---- the screen ---------------------------------------------------------------------------

ExamsScreen::ExamsScreen(QWidget* parent) : ExamsScreen(true, parent) {}

// Builds a screen that never reads the store, then puts it in the fixture's state. listedQuery_
// and listedFolder_ are set along with query_ and folder_ because the empty states, end text and
// banner read the listed values.
ExamsScreen* ExamsScreen::detached(const Fixture& f) {
  auto* screen = new ExamsScreen(false, nullptr);
  screen->query_ = f.query;
  screen->search_->setText(f.query);
  screen->folder_ = f.folder;
  screen->listedQuery_ = f.query;
  screen->listedFolder_ = f.folder;
  screen->folderCounts_ = f.folderCounts;
  screen->countsKnown_ = true;
  switch (f.state) {
    case Fixture::State::loading:
      break;
    case Fixture::State::error:
      screen->showFirstError(QStringLiteral("[unavailable] The database is not reachable."));
      break;
    case Fixture::State::noExams:
      // With no folder and an empty query this gives the "No exams yet" page. With a filter it
      // gives that filter's no-match message.
      screen->showPage({}, true);
      break;
    case Fixture::State::data:
      screen->showPage(f.exams, true);
      // scroll_ exists only when showPage built a list, which means the fixture page had at least
      // one exam.
      if (screen->scroll_) {
        if (f.more) {
          screen->footer_->setMore();
        } else {
          screen->footer_->setEnd(endText(static_cast<int>(f.exams.size()), !f.query.trimmed().isEmpty()));
        }
        if (screen->banner_ && f.more) {
          int64_t total = 0;
          // Sums only the chosen folder's count, or every count when no folder is chosen. With
          // counts {A:5, B:7}, folder A gives 5 and no folder gives 12.
          for (const auto& [name, n] : f.folderCounts) total += f.folder && name != *f.folder ? 0 : n;
          screen->banner_->setText(CapBanner::pagedText(static_cast<int>(f.exams.size()), total, QStringLiteral("exams")));
          screen->banner_->show();
        }
      }
      break;
  }
  return screen;
}

// When live is false, reload and startList return at once, so nothing is ever read from the store.
ExamsScreen::ExamsScreen(bool live, QWidget* parent) : QWidget(parent), live_(live) {
  setObjectName(QStringLiteral("examsScreen"));
  setProperty("role", QStringLiteral("page"));
  setAttribute(Qt::WA_StyledBackground);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  col->addWidget(new ExamPageBar(QStringLiteral("Exams"), nullptr, this));
  // The body slot holds, in turn, the loading view, the empty state, the error page or the data
  // frame.
  body_ = new Slot(this);
  col->addWidget(body_, 1);

  search_ = new SearchController(this);
  // The footer belongs to the screen itself. buildList moves it into the list content, and every
  // path that drops the list moves it back first, so replacing the list never deletes it.
  footer_ = new PagedListFooter(this);
  footer_->hide();
  loader_ = new PagedLoader(footer_, this);
  // Uses listedQuery_ rather than query_, because text still being typed has not been listed yet.
  loader_->setEndText([this](int n) { return endText(n, !listedQuery_.trimmed().isEmpty()); });
  loader_->setOnPage([this](const PagedLoader::Docs& docs, bool first) {
    QList<ExamModel> page;
    for (const auto& doc : docs) page << ExamModel::fromDoc(doc.id(), doc.data());
    showPage(page, first);
    // The folder counts walk every exam: they wait for the first page so as not to delay it.
    if (first && foldersWanted_) {
      foldersWanted_ = false;
      // Incrementing the generation makes any older folder read drop its result when it finishes.
      spawn(loadFolders(++foldersGeneration_), "ExamsScreen folders");
    }
  });
  loader_->setOnFirstError([this](const QString& error) { showFirstError(error); });
  // The banner is redrawn after every page, since the shown count and whether more pages remain
  // both change.
  connect(loader_, &PagedLoader::pageLoaded, this, [this] {
    updateBanner();
    emit changed();
  });

  // The timer is single-shot and restarted on each change, so only the last pause in typing starts
  // a new list.
  searchDelay_ = new QTimer(this);
  searchDelay_->setSingleShot(true);
  searchDelay_->setInterval(kSearchDelayMs);
  connect(searchDelay_, &QTimer::timeout, this, [this] { startList(); });

  // The button is in no layout. placeFab pins it to the bottom-right corner over whatever the body
  // shows.
  fab_ = new IconTextButton(QStringLiteral("New exam"), QStringLiteral("filled"), QStringLiteral("add"), {}, 20, 16, this);
  fab_->setObjectName(QStringLiteral("newExamButton"));
  fab_->setStyleSheet(QStringLiteral("QPushButton { border-radius: 16px; padding: 4px 6px; }"));
  for (auto* icon : fab_->findChildren<ui::IconView*>()) icon->setColor(colors().onPrimary);
  if (auto* text = fab_->findChild<QLabel*>(QStringLiteral("buttonText")))
    text->setStyleSheet(QStringLiteral("color: %1;").arg(colors().onPrimary.name()));
  // Opening the editor with no id starts a new exam.
  connect(static_cast<QPushButton*>(fab_), &QPushButton::clicked, this, [this] { openExamEditor(this); });

  // The refresh task holds a QPointer, because a refresh can be triggered around the time the
  // screen is destroyed.
  new ui::RefreshController(this, [self = QPointer<ExamsScreen>(this)]() -> QCoro::Task<> {
    if (self) self->reload();
    co_return;
  });

  body_->set(new LoadingView());
  if (live_) reload();
}

// Stops the watch, so no snapshot arrives for a screen that is gone. The listener also checks its
// QPointer.
ExamsScreen::~ExamsScreen() { top_.cancel(); }

// Asks for the folder counts again, to be read once the next first page is shown.
void ExamsScreen::reload() {
  if (!live_) return;
  foldersWanted_ = true;
  startList();
}

// Equal text returns early. Writing the controller's text only when it differs keeps the field and
// the screen from echoing each other.
void ExamsScreen::setQuery(const QString& text) {
  if (text == query_) return;
  query_ = text;
  if (search_->text() != text) search_->setText(text);
  // Only a change of the trimmed text asks the store again.
  searchDelay_->start();
}

// A new folder lists at once. Any pending typing pause is stopped, since startList reads the
// current query_ anyway.
void ExamsScreen::selectFolder(const std::optional<QString>& folder) {
  if (folder == folder_) return;
  folder_ = folder;
  rebuildFolderBox();
  searchDelay_->stop();
  startList();
}

// Every path that lists exams passes through here. It fixes the listed query and folder, then
// restarts both the pages and the watch.
void ExamsScreen::startList() {
  searchDelay_->stop();
  if (!live_) return;
  // What the list shows from here on; typing moves query_ ahead of it until the pause ends.
  listedQuery_ = query_;
  listedFolder_ = folder_;
  loader_->start(examListQuery(cloud::Firestore(), listedFolder_, listedQuery_, kPageSize));
  watchTop();
}

// Watches the folder's store query, limited to one page, without the title match; onTop applies
// the match itself. A new call cancels the previous watch first, so only one listener is ever
// active.
void ExamsScreen::watchTop() {
  top_.cancel();
  QPointer<ExamsScreen> self(this);
  top_ = examListStoreQuery(cloud::Firestore(), listedFolder_)
             .limit(kPageSize)
             .snapshots()
             .listen(
                 [self](const cloud::QuerySnapshot& snap) {
                   if (self) self->onTop(snap);
                 },
                 // A failed watch leaves the list as read; F5 and coming back read it again.
                 [](std::exception_ptr) {});
}

void ExamsScreen::onTop(const cloud::QuerySnapshot& snap) {
  // Until the first page is shown it carries the same exams.
  if (!loader_->firstPageLoaded() || loader_->isLoading() || !cards_ || !scroll_) return;
  // An empty match means no title filter, so every document counts.
  const PagedQuery::Match match = examListMatch(listedFolder_, listedQuery_);
  std::map<QString, ExamModel> inTop;
  QList<ExamModel> newest;
  for (const cloud::DocumentSnapshot& doc : snap.docs()) {
    if (match && !match(doc)) continue;
    ExamModel exam = ExamModel::fromDoc(doc.id(), doc.data());
    inTop[exam.id] = exam;
    newest << exam;
  }
  // The watched window reaches down to its oldest document, or everywhere when not full.
  const bool full = static_cast<int>(snap.size()) >= kPageSize;
  const std::optional<DateTime> bottom =
      full ? ExamModel::fromDoc(snap.docs().back().id(), snap.docs().back().data()).createdAt : std::nullopt;
  // When the window is full, an exam without createdAt counts as outside it.
  const auto inWindow = [&](const ExamModel& e) { return !full || (e.createdAt && bottom && *e.createdAt >= *bottom); };

  // Gone from the window (deleted, moved to another folder, no longer matching).
  QStringList gone;
  // Ids are collected first and removed afterwards, because removeCard erases from shown_.
  for (const ExamModel& e : shown_)
    if (inWindow(e) && !inTop.count(e.id)) gone << e.id;
  for (const QString& id : gone) removeCard(id);
  // Changed in place.
  for (const ExamModel& e : shown_) {
    const auto it = inTop.find(e.id);
    if (it != inTop.end() && !(it->second == e)) replaceCard(it->second);
  }
  // New above the newest shown, kept in the list's order.
  const std::optional<DateTime> newestShown = shown_.isEmpty() ? std::nullopt : shown_.front().createdAt;
  int at = 0;
  for (const ExamModel& e : newest) {
    if (cardOf_.count(e.id)) continue;
    // With exams already shown, a document without createdAt is never inserted.
    if (newestShown && (!e.createdAt || *e.createdAt <= *newestShown)) continue;
    // The running index puts new exams at the top in the snapshot's order. Two new exams go to
    // positions 0 and 1.
    shown_.insert(at, e);
    QWidget* card = examCard(e);
    cardOf_[e.id] = card;
    cards_->insertWidget(at, card);
    ++at;
  }
  // After the last card is removed, a fresh list shows the right empty state instead of an empty
  // scroll area.
  if (shown_.isEmpty()) {
    // The last shown exam went: read the list again for its proper state.
    startList();
    return;
  }
  // Additions and removals change the folder counts and the banner. In-place changes have already
  // emitted changed() through replaceCard.
  if (at > 0 || !gone.isEmpty()) {
    updateBanner();
    spawn(loadFolders(++foldersGeneration_), "ExamsScreen folders");
    emit changed();
  }
}

// Reads every exam's folder count. Only the read carrying the latest generation may store its
// result.
QCoro::Task<> ExamsScreen::loadFolders(int generation) {
  QPointer<ExamsScreen> self(this);
  std::map<QString, int64_t> counts;
  bool ok = true;
  try {
    counts = co_await fetchExamFolderCounts(cloud::Firestore());
  } catch (...) {
    // The list's own load reports failures; without counts the filter shows names only.
    ok = false;
  }
  // A stale or failed read leaves the previous counts and the folder box as they were.
  if (!self || generation != foldersGeneration_ || !ok) co_return;
  folderCounts_ = std::move(counts);
  countsKnown_ = true;
  rebuildFolderBox();
  updateBanner();
  emit changed();
}

// Items read "name (count)" in orderedExamFolders order. With counts {Physics:4} and Chem chosen,
// Chem is listed as "Chem (0)".
QStringList ExamsScreen::folderItems() const {
  QStringList items;
  std::map<QString, int64_t> counts = folderCounts_;
  // A chosen folder stays choosable after its last exam is gone.
  if (folder_ && !counts.count(*folder_)) counts[*folder_] = 0;
  for (const QString& name : orderedExamFolders(counts))
    items << name + QStringLiteral(" (") + QString::number(counts[name]) + QStringLiteral(")");
  return items;
}

// Rebuilds the box under a signal blocker, so clearing and reselecting do not emit its signals.
// Item data is an invalid QVariant for "All folders" and the folder name otherwise.
void ExamsScreen::rebuildFolderBox() {
  if (!folderBox_) return;
  const QSignalBlocker block(folderBox_);
  folderBox_->clear();
  folderBox_->addItem(QStringLiteral("All folders"), QVariant());
  std::map<QString, int64_t> counts = folderCounts_;
  if (folder_ && !counts.count(*folder_)) counts[*folder_] = 0;
  const QStringList names = orderedExamFolders(counts);
  const QStringList items = folderItems();
  // names and items come from the same counts in the same order, so item i always carries name i.
  for (int i = 0; i < names.size(); ++i) folderBox_->addItem(items[i], names[i]);
  // If the chosen folder is not found, findData gives -1, and max falls back to "All folders".
  const int at = folder_ ? folderBox_->findData(*folder_) : 0;
  folderBox_->setCurrentIndex(std::max(0, at));
}

// Built once per data frame. showPage drops it only for the unfiltered empty case, and the next
// non-empty first page rebuilds it.
void ExamsScreen::buildDataFrame() {
  auto* frame = new QWidget;
  frame->setObjectName(QStringLiteral("examsData"));
  auto* col = new QVBoxLayout(frame);
  // The search field brings its own 16-pixel sides; the rest lines up with it.
  col->setContentsMargins(0, 12, 0, 0);
  col->setSpacing(8);
  auto* searchField = new DashboardSearch(QStringLiteral("Search exams by title…"),
                                          [this](const QString& text) { setQuery(text); }, search_, frame);
  searchField->setObjectName(QStringLiteral("examSearch"));
  col->addWidget(searchField);

  auto* caption = new QHBoxLayout;
  caption->setContentsMargins(16, 4, 16, 0);
  caption->setSpacing(6);
  caption->addWidget(new ui::IconView(QStringLiteral("folder"), 18, colors().onSurfaceVariant, frame));
  auto* label = new QLabel(QStringLiteral("Filter by class / folder"), frame);
  AppTheme::style(label, TextStyle::labelMedium);
  label->setProperty("tone", QStringLiteral("muted"));
  caption->addWidget(label, 1);
  col->addLayout(caption);
  folderBox_ = new QComboBox(frame);
  folderBox_->setObjectName(QStringLiteral("folderFilter"));
  folderBox_->setAccessibleName(QStringLiteral("Filter by class / folder"));
  connect(folderBox_, &QComboBox::activated, this, [this](int index) {
    const QVariant data = folderBox_->itemData(index);
    selectFolder(data.isValid() ? std::optional<QString>(data.toString()) : std::nullopt);
  });
  auto* boxRow = new QHBoxLayout;
  boxRow->setContentsMargins(16, 0, 16, 4);
  boxRow->addWidget(folderBox_);
  col->addLayout(boxRow);
  rebuildFolderBox();

  listSlot_ = new Slot(frame);
  col->addWidget(listSlot_, 1);
  dataFrame_ = frame;
  body_->set(new ui::MaxWidthBox(frame, 1200));
  buildList();
  // The new body is stacked above the floating button, so the button is raised again.
  fab_->raise();
}

void ExamsScreen::buildList() {
  auto* scroll = new QScrollArea;
  scroll->setObjectName(QStringLiteral("examList"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget;
  auto* list = new QVBoxLayout(content);
  list->setContentsMargins(16, 4, 16, 96);  // room under the last card for the floating button
  // The cards end where the search field and the filter end, scroll bar or not.
  followScrollBar(scroll, [list](int barWidth) { list->setContentsMargins(16, 4, std::max(0, 16 - barWidth), 96); });
  list->setSpacing(10);
  // Stays hidden until updateBanner finds that more pages remain.
  banner_ = new CapBanner({}, content);
  banner_->hide();
  list->addWidget(banner_);
  auto* cardsHost = new QWidget(content);
  cards_ = new QVBoxLayout(cardsHost);
  cards_->setContentsMargins(0, 0, 0, 0);
  cards_->setSpacing(10);
  list->addWidget(cardsHost);
  // The footer moves inside the scroll content so that it sits under the last card.
  footer_->setParent(content);
  list->addWidget(footer_);
  list->addStretch(1);
  scroll->setWidget(content);
  footer_->followScroll(scroll);
  scroll_ = scroll;
  listContent_ = content;
  listSlot_->set(scroll);
}

// A first page resets the list. Later pages only append cards to it.
void ExamsScreen::showPage(const QList<ExamModel>& page, bool first) {
  if (first) {
    const bool unfiltered = !listedFolder_ && listedQuery_.trimmed().isEmpty();
    if (page.isEmpty() && unfiltered) {
      // Back home before the frame that holds it goes.
      footer_->setParent(this);
      footer_->hide();
      // Clearing dataFrame_ makes the next non-empty first page rebuild the search field and the
      // filter.
      dataFrame_ = nullptr;
      shown_.clear();
      cardOf_.clear();
      body_->set(new EmptyState(QStringLiteral("assignment"),
                                QStringLiteral("No exams yet. Tap \"New exam\" to create one.")));
      fab_->raise();
      return;
    }
    if (!dataFrame_) buildDataFrame();
    shown_.clear();
    cardOf_.clear();
    // A filter with no result keeps the search field and the filter but replaces the list with a
    // message. scroll_ is cleared so the next first page rebuilds the list.
    if (page.isEmpty()) {
      auto* none = listedQuery_.trimmed().isEmpty()
                       ? new EmptyState(QStringLiteral("folder_off"),
                                        QStringLiteral("No exams in ") + q(listedFolder_.value_or(QString())) + QLatin1Char('.'))
                       : new EmptyState(QStringLiteral("folder_off"), QStringLiteral("No exams matched."),
                                        QStringLiteral("Try a different title."));
      none->setObjectName(QStringLiteral("examsNoMatch"));
      footer_->setParent(this);
      footer_->hide();
      scroll_ = nullptr;
      listSlot_->set(none);
      return;
    }
    // The list comes back after an empty result or a failed search.
    if (!scroll_) buildList();
    // Old cards are hidden at once and deleted later, so a card whose button started this reload
    // is not destroyed in the middle of its own signal.
    while (QLayoutItem* item = cards_->takeAt(0)) {
      if (QWidget* w = item->widget()) {
        w->hide();
        w->deleteLater();
      }
      delete item;
    }
    // A new first page always starts at the top of the list.
    scroll_->verticalScrollBar()->setValue(0);
  }
  for (const ExamModel& exam : page) {
    shown_ << exam;
    QWidget* card = examCard(exam);
    cardOf_[exam.id] = card;
    cards_->addWidget(card);
  }
}

// The error text is not shown. Every failure gets the same retry page, whose retry runs reload().
void ExamsScreen::showFirstError(const QString& /*error*/) {
  const auto retry = [this] { reload(); };
  auto* error = new EmptyState(QStringLiteral("wifi_off"), QStringLiteral("Couldn't load exams"),
                               QStringLiteral("Check your internet connection and try again."), retry);
  error->setObjectName(QStringLiteral("examsError"));
  // With a data frame present, only the list area turns into the error. Otherwise the whole body
  // does.
  if (dataFrame_ && listSlot_) {
    // A failed search keeps the field and the filter: the user may retry or change them.
    footer_->setParent(this);
    footer_->hide();
    scroll_ = nullptr;
    listSlot_->set(error);
  } else {
    body_->set(error);
  }
  emit changed();
}

// The banner shows only after a first page that has exams, while more pages remain. total stays -1
// when searching, when counts are unknown, or when the listed folder has no count.
void ExamsScreen::updateBanner() {
  if (!banner_) return;
  const bool more = loader_->firstPageLoaded() && !loader_->atEnd() && !shown_.isEmpty();
  banner_->setVisible(more);
  if (!more) return;
  int64_t total = -1;
  if (listedQuery_.trimmed().isEmpty() && countsKnown_) {
    if (listedFolder_) {
      const auto it = folderCounts_.find(*listedFolder_);
      total = it == folderCounts_.end() ? -1 : it->second;
    } else {
      // Unfiltered, the total is every folder's count. With {A:5, B:7} and 30 shown, the banner
      // gets pagedText(30, 12, "exams").
      total = 0;
      for (const auto& [name, n] : folderCounts_) total += n;
    }
  }
  banner_->setText(CapBanner::pagedText(static_cast<int>(shown_.size()), total, QStringLiteral("exams")));
}

// ---- cards --------------------------------------------------------------------------------

QString ExamsScreen::endText(int n, bool searching) {
  // An empty list gets no end text, because the empty state already speaks for it.
  if (n == 0) return {};
  if (searching) return QString::number(n) + (n == 1 ? QStringLiteral(" exam matched.") : QStringLiteral(" exams matched."));
  return n == 1 ? QStringLiteral("The only exam is shown.")
                : QStringLiteral("All ") + QString::number(n) + QStringLiteral(" exams are shown.");
}

// Builds the facts line, for example "Physics · 20 questions · <duration> · 80 marks · ₹199". The
// exam type is added only when set, and the price only when it is at least 1.
QString ExamsScreen::cardFacts(const ExamModel& exam) {
  QString s = folderOf(exam);
  if (!exam.examType.isEmpty()) s += QStringLiteral(" · ") + exam.examType;
  s += QStringLiteral(" · ") + counted(exam.questionCount, QStringLiteral("question"), QStringLiteral("questions")) +
       QStringLiteral(" · ") + fmtMinutes(exam.durationMin) + QStringLiteral(" · ") +
       counted(toFixed(exam.totalMarks, 0), QStringLiteral("mark"), QStringLiteral("marks"));
  if (exam.priceInr >= 1) s += QStringLiteral(" · ₹") + QString::number(exam.priceInr);
  return s;
}

QWidget* ExamsScreen::examCard(const ExamModel& exam) {
  auto* card = new QFrame;
  card->setObjectName(QStringLiteral("examCard"));
  card->setProperty("card", true);
  card->setProperty("examId", exam.id);
  card->setAccessibleName(exam.title);
  auto* col = new QVBoxLayout(card);
  col->setContentsMargins(16, 14, 16, 14);
  col->setSpacing(6);
  auto* top = new QHBoxLayout;
  QFont tf = AppTheme::light().font(TextStyle::titleMedium);
  tf.setWeight(QFont::Bold);
  auto* title = new ElideLabel(exam.title, tf, colors().onSurface, 2, card);
  title->setObjectName(QStringLiteral("examCardTitle"));
  top->addWidget(title, 1);
  top->addWidget(new StatusChip(exam.status, card), 0, Qt::AlignTop);
  col->addLayout(top);
  auto* facts = new ElideLabel(cardFacts(exam), AppTheme::light().font(TextStyle::bodySmall), colors().onSurfaceVariant,
                               2, card);
  facts->setObjectName(QStringLiteral("examCardFacts"));
  col->addWidget(facts);
  auto* created = new QLabel(QStringLiteral("Created ") + fmtDate(exam.createdAt), card);
  AppTheme::style(created, TextStyle::bodySmall);
  created->setProperty("tone", QStringLiteral("muted"));
  col->addWidget(created);

  auto* buttons = new QWidget(card);
  auto* flow = new ui::FlowLayout(buttons, 8, 8);
  flow->setContentsMargins(0, 4, 0, 0);
  // The status decides whether the second button unpublishes (lock icon) or publishes.
  const bool published = exam.status == QLatin1String(ExamStatus::published);
  auto* edit = compactButton(QStringLiteral("Edit"), QStringLiteral("outlined"), QStringLiteral("edit"), {}, buttons);
  edit->setObjectName(QStringLiteral("examEdit"));
  auto* publish = compactButton(published ? QStringLiteral("Unpublish") : QStringLiteral("Publish"),
                                QStringLiteral("tonal"), published ? QStringLiteral("lock") : QStringLiteral("publish"), {},
                                buttons);
  publish->setObjectName(QStringLiteral("examPublish"));
  auto* results =
      compactButton(QStringLiteral("Results"), QStringLiteral("outlined"), QStringLiteral("assessment"), {}, buttons);
  results->setObjectName(QStringLiteral("examResults"));
  auto* remove = compactButton(QStringLiteral("Delete"), QStringLiteral("outlined"), QStringLiteral("delete"), {}, buttons);
  remove->setObjectName(QStringLiteral("examDelete"));
  paintDanger(remove);
  for (QWidget* b : {static_cast<QWidget*>(edit), static_cast<QWidget*>(publish), static_cast<QWidget*>(results),
                     static_cast<QWidget*>(remove)})
    flow->addWidget(b);
  col->addWidget(buttons);

  const QString id = exam.id;
  // Each button acts on the exam as the card last showed it.
  const auto current = [this, id, exam]() {
    for (const ExamModel& e : shown_)
      if (e.id == id) return e;
    return exam;
  };
  // Edit passes only the id, so the editor loads the exam itself.
  connect(edit, &QPushButton::clicked, this, [this, id] { openExamEditor(this, id); });
  connect(results, &QPushButton::clicked, this, [this, current] { openResults(this, current()); });
  connect(publish, &QPushButton::clicked, this, [this, current] { spawn(togglePublish(current()), "togglePublish"); });
  connect(remove, &QPushButton::clicked, this, [this, current] { spawn(deleteExam(current()), "deleteExam"); });
  return card;
}

// Updates the model first. The card is swapped only when one is known, and the new card goes in
// the old one's place, or at the end if that place is not found.
void ExamsScreen::replaceCard(const ExamModel& exam) {
  for (ExamModel& e : shown_)
    if (e.id == exam.id) e = exam;
  const auto it = cardOf_.find(exam.id);
  if (it == cardOf_.end() || !it->second || !cards_) return;
  QWidget* old = it->second;
  const int at = cards_->indexOf(old);
  QWidget* fresh = examCard(exam);
  cards_->insertWidget(at < 0 ? cards_->count() : at, fresh);
  old->hide();
  old->deleteLater();
  it->second = fresh;
  emit changed();
}

// Drops every shown exam with this id and its card, then reports the change even when none was
// shown.
void ExamsScreen::removeCard(const QString& examId) {
  shown_.erase(std::remove_if(shown_.begin(), shown_.end(), [&](const ExamModel& e) { return e.id == examId; }),
               shown_.end());
  const auto it = cardOf_.find(examId);
  if (it != cardOf_.end()) {
    if (it->second) {
      it->second->hide();
      it->second->deleteLater();
    }
    cardOf_.erase(it);
  }
  emit changed();
}

// Re-reads one exam after a status change. An exam that no longer exists loses its card.
QCoro::Task<> ExamsScreen::readBack(QString examId) {
  QPointer<ExamsScreen> self(this);
  cloud::DocumentSnapshot snap;
  try {
    snap = co_await exams()->getExamRaw(examId);
  } catch (...) {
    co_return;  // the card keeps what it showed; F5 reads the list again
  }
  // Stops if the screen is gone or no longer shown while the read was awaited.
  if (!ui::stillShown(self)) co_return;
  if (snap.exists()) {
    replaceCard(ExamModel::fromDoc(snap.id(), snap.data()));
  } else {
    removeCard(examId);
  }
}

// Toasts only while the screen is shown, so late tasks do not pop messages over other pages.
void ExamsScreen::toast(const QString& text, int type) {
  if (ui::stillShown(this)) AppToast::show(this, text, static_cast<ToastType>(type));
}

// ---- publish ------------------------------------------------------------------------------

QString ExamsScreen::cleanError(const QString& text) {
  static const QRegularExpression prefix(QStringLiteral("^(Exception:\\s*)"));
  QString s = text;
  s.remove(prefix);
  s = s.trimmed();
  if (s.size() <= 140) return s;
  return s.left(140) + QStringLiteral("…");
}

// Only unpublishing asks for confirmation; publishing goes ahead directly. Any failure, including
// the zero-question check, ends in one "Publish failed" toast.
QCoro::Task<> ExamsScreen::togglePublish(ExamModel exam) {
  QPointer<ExamsScreen> self(this);
  const bool published = exam.status == QLatin1String(ExamStatus::published);
  if (published) {
    ui::AlertSpec spec;
    spec.icon = QStringLiteral("lock");
    spec.iconColor = AppColors::amber;
    spec.title = QStringLiteral("Unpublish exam?");
    spec.text = q(exam.title) +
                QStringLiteral(" will disappear from every student's list immediately. In-progress attempts keep their "
                               "remaining time.");
    spec.actions = {{QStringLiteral("Cancel"), false, ui::DialogAction::Style::text},
                    {QStringLiteral("Unpublish"), true, ui::DialogAction::Style::filled}};
    QWidget* content = ui::alertContent(spec);
    // The confirming button carries the draft colour.
    for (auto* b : content->findChildren<QPushButton*>())
      if (b->text() == QLatin1String("Unpublish"))
        b->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: #FFFFFF; }").arg(AppColors::amber.name()));
    ui::ModalRoute* route = ui::openDialog(this, content);
    route->setObjectName(QStringLiteral("unpublishDialog"));
    const QVariant answer = co_await route->result();
    // A dismissed dialog gives an invalid answer and is treated as Cancel.
    if (!(answer.isValid() && answer.toBool())) co_return;
  }
  try {
    if (published) {
      co_await exams()->setStatus(exam.id, QString::fromLatin1(ExamStatus::draft));
      if (self) self->toast(q(exam.title) + QStringLiteral(" is now hidden from students."), int(ToastType::info));
    } else {
      // The count as stored now, not as the card last showed it: the editor may have changed it.
      const cloud::DocumentSnapshot snap = co_await exams()->getExamRaw(exam.id);
      // If the exam is missing from the store, the card's own copy decides the check.
      const ExamModel fresh = snap.exists() ? ExamModel::fromDoc(snap.id(), snap.data()) : exam;
      if (fresh.questionCount == 0) throw AppException(QStringLiteral("Add questions before publishing."));
      co_await exams()->setStatus(exam.id, QString::fromLatin1(ExamStatus::published));
      if (self) self->toast(q(exam.title) + QStringLiteral(" is live for students."), int(ToastType::success));
    }
  } catch (...) {
    const QString text = errorOf(std::current_exception());
    if (self) self->toast(QStringLiteral("Publish failed — ") + cleanError(text), int(ToastType::error));
    co_return;
  }
  // After a successful change the card shows the status as stored, not as assumed.
  if (self) co_await self->readBack(exam.id);
}

// ---- delete -------------------------------------------------------------------------------

QString ExamsScreen::paidOrdersText(const ExamModel& exam, const QList<OrderModel>& paid) {
  QStringList named;
  for (int i = 0; i < paid.size() && i < kPaidOrdersNamed; ++i)
    named << QStringLiteral("• ") + (paid[i].studentName.isEmpty() ? paid[i].id : paid[i].studentName) +
                 QStringLiteral(" · ") + rupees(paid[i].amountInr) + QStringLiteral(" · UTR ") + paid[i].utr;
  if (paid.size() > kPaidOrdersNamed)
    named << QStringLiteral("and ") + QString::number(paid.size() - kPaidOrdersNamed) + QStringLiteral(" more");
  return q(exam.title) + QStringLiteral(" was paid for by ") + QString::number(paid.size()) +
         QStringLiteral(" student(s):\n") + named.join(QLatin1Char('\n')) +
         QStringLiteral("\nTheir payment records stay, but the exam they paid for will be gone. "
                        "Type DELETE below to confirm.");
}

// The check is case-sensitive after trimming. " DELETE " passes, and "delete" does not.
bool ExamsScreen::deleteConfirmed(const QString& typed) { return typed.trimmed() == QLatin1String("DELETE"); }

// Opens a confirmation whose action button stays disabled until the field holds the confirm word.
// It resolves true only when that button is chosen.
QCoro::Task<bool> ExamsScreen::confirmTyped(const QString& objectName, const QString& title, const QString& text,
                                            const QString& action) {
  auto* body = new QWidget;
  auto* col = new QVBoxLayout(body);
  col->setContentsMargins(0, 4, 0, 0);
  auto* field = new QLineEdit(body);
  field->setObjectName(QStringLiteral("confirmField"));
  field->setPlaceholderText(QStringLiteral("DELETE"));
  col->addWidget(field);
  ui::AlertSpec spec;
  spec.icon = QStringLiteral("warning_amber");
  spec.iconColor = AppColors::red;
  spec.title = title;
  spec.text = text;
  spec.body = body;
  spec.actions = {{QStringLiteral("Cancel"), false, ui::DialogAction::Style::text},
                  {action, true, ui::DialogAction::Style::danger, false}};
  QWidget* content = ui::alertContent(spec);
  QPushButton* confirm = nullptr;
  // The action button is found by its text, so the action label must differ from "Cancel".
  for (auto* b : content->findChildren<QPushButton*>())
    if (b->text() == action) confirm = b;
  if (confirm) {
    confirm->setObjectName(QStringLiteral("confirmButton"));
    QColor faded = AppColors::red;
    faded.setAlphaF(0.35);
    // Until the word is typed the button reads as unavailable, not as a red call to act.
    confirm->setStyleSheet(QStringLiteral("QPushButton:disabled { background: %1; color: #FFFFFF; }")
                               .arg(faded.name(QColor::HexArgb)));
    confirm->setEnabled(false);
    connect(field, &QLineEdit::textChanged, confirm, [confirm](const QString& t) { confirm->setEnabled(deleteConfirmed(t)); });
  }
  ui::ModalRoute* route = ui::openDialog(this, content);
  route->setObjectName(objectName);
  field->setFocus();
  const QVariant answer = co_await route->result();
  co_return answer.isValid() && answer.toBool();
}

// Deletion runs in up to three confirmations. First a plain one; then, if students paid, a typed
// one listing them; and finally, if the store refuses because of submissions, a typed one for a
// forced delete.
QCoro::Task<> ExamsScreen::deleteExam(ExamModel exam) {
  QPointer<ExamsScreen> self(this);
  ui::AlertSpec spec;
  spec.icon = QStringLiteral("delete_outline");
  spec.iconColor = AppColors::red;
  spec.title = QStringLiteral("Delete exam?");
  spec.text = q(exam.title) + QStringLiteral(" (") + folderOf(exam) +
              QStringLiteral(") and all its questions will be removed. This cannot be undone.");
  spec.actions = {{QStringLiteral("Cancel"), false, ui::DialogAction::Style::text},
                  {QStringLiteral("Delete"), true, ui::DialogAction::Style::danger}};
  ui::ModalRoute* route = ui::openDialog(this, ui::alertContent(spec));
  route->setObjectName(QStringLiteral("deleteDialog"));
  const QVariant answer = co_await route->result();
  // Stops on cancel, or when the screen has gone away while the dialog was open.
  if (!(answer.isValid() && answer.toBool()) || !ui::stillShown(self)) co_return;

  // Students who paid keep their payment records, but lose what they paid for: the
  // administrator sees who they are and confirms by typing, as for lost submissions.
  QList<OrderModel> paid;
  try {
    paid = co_await orders()->paidOrdersForExam(exam.id);
  } catch (...) {
    const QString text = errorOf(std::current_exception());
    if (self) self->toast(QStringLiteral("Delete failed: ") + text, int(ToastType::error));
    co_return;
  }
  if (!ui::stillShown(self)) co_return;
  // Only exams with paid orders need the typed confirmation here.
  if (!paid.isEmpty()) {
    const QString text = paidOrdersText(exam, paid);
    const bool sure = co_await self->confirmTyped(QStringLiteral("paidDeleteDialog"),
                                                  QStringLiteral("Delete an exam students paid for?"), text,
                                                  QStringLiteral("Delete exam"));
    if (!sure || !ui::stillShown(self)) co_return;
  }

  QString failure;
  try {
    co_await exams()->deleteExam(exam.id);
  } catch (...) {
    failure = errorOf(std::current_exception());
  }
  // On success the card goes at once and the folder counts are read again, without waiting for the
  // watch.
  if (failure.isEmpty()) {
    if (self) {
      self->removeCard(exam.id);
      spawn(self->loadFolders(++self->foldersGeneration_), "ExamsScreen folders");
    }
    co_return;
  }
  if (!ui::stillShown(self)) co_return;
  // The word "submission" in the failure text is the only sign that a forced delete may be
  // offered. Any other failure just ends in a toast.
  if (!failure.contains(QLatin1String("submission"))) {
    self->toast(QStringLiteral("Delete failed: ") + failure, int(ToastType::error));
    co_return;
  }
  const bool force = co_await self->confirmTyped(
      QStringLiteral("forceDeleteDialog"), QStringLiteral("Permanently delete with submissions?"),
      q(exam.title) + QStringLiteral(" has student submissions. Deleting it will also permanently remove every result "
                                     "for this exam. Type DELETE below to confirm."),
      QStringLiteral("Delete everything"));
  if (!force) co_return;
  failure.clear();
  try {
    // The second argument asks for the forced delete that also removes the submissions.
    co_await exams()->deleteExam(exam.id, true);
  } catch (...) {
    failure = errorOf(std::current_exception());
  }
  if (!failure.isEmpty()) {
    if (self) self->toast(QStringLiteral("Delete failed: ") + failure, int(ToastType::error));
    co_return;
  }
  if (self) {
    self->removeCard(exam.id);
    spawn(self->loadFolders(++self->foldersGeneration_), "ExamsScreen folders");
  }
}

// ---- placement and return -----------------------------------------------------------------

void ExamsScreen::placeFab() {
  const QSize s = fab_->sizeHint().expandedTo({120, 48});
  fab_->setGeometry(width() - s.width() - 24, height() - s.height() - 24, s.width(), s.height());
  fab_->raise();
}

void ExamsScreen::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  placeFab();
}

// Placing the button again on show covers the first show, before any resize. It also looks for the
// page stack, which may only exist once the screen is shown.
void ExamsScreen::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  placeFab();
  followStack();
}

// Connects to the page stack only once, and only when this screen is one of its pages. Otherwise
// stack_ stays null so a later show can try again.
void ExamsScreen::followStack() {
  if (stack_) return;
  stack_ = ui::PageStack::of(this);
  if (!stack_ || !stack_->contains(this)) {
    stack_ = nullptr;
    return;
  }
  // Pages pushed from here (the editor, results) change exams: coming back reads the list again.
  connect(stack_, &ui::PageStack::pagesChanged, this, [this] {
    if (!stack_ || !stack_->contains(this)) return;
    if (stack_->top() != this) {
      covered_ = true;
    } else if (covered_) {
      covered_ = false;
      reload();
    }
  });
}

}  // namespace zel::app
