// Gallery entries for the theme and the shared components.
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QTabBar>
#include <QVBoxLayout>

#include "app/core/theme.h"
#include "app/widgets/common/app_toast.h"
#include "app/widgets/common/empty_state.h"
#include "app/widgets/common/loading_view.h"
#include "app/widgets/common/sign_out.h"
#include "app/widgets/common/skeleton.h"
#include "app/widgets/common/stat_card.h"
#include "app/widgets/common/status_chip.h"
#include "platform/base/task.h"
#include "platform/ui/aspect_grid_layout.h"
#include "platform/ui/flow_layout.h"
#include "platform/ui/icons.h"
#include "platform/ui/modal.h"
#include "platform/ui/page_stack.h"
#include "platform/ui/progress.h"
#include "platform/ui/qr_view.h"
#include "platform/ui/responsive.h"
#include "platform/ui/snack_bar.h"
#include "tools/gallery/gallery.h"

namespace zel::gallery {
namespace {

using app::AppColors;
using app::AppTheme;
using app::TextStyle;

// Makes a word-wrapped label in one of the theme's text styles. muted sets a tone property of
// muted for the stylesheet to match on.
QLabel* text(const QString& s, TextStyle style, bool muted = false) {
  auto* l = new QLabel(s);
  AppTheme::style(l, style);
  if (muted) l->setProperty("tone", QStringLiteral("muted"));
  l->setWordWrap(true);
  return l;
}

// An empty variant leaves the property unset, so the button takes the stylesheet's look for no
// variant. enabled false shows the disabled state.
QPushButton* button(const QString& label, const QString& variant, bool enabled = true) {
  auto* b = new QPushButton(label);
  if (!variant.isEmpty()) b->setProperty("variant", variant);
  b->setEnabled(enabled);
  return b;
}

// Makes a frame marked with the card property, holding body with the same padding on all four
// sides, 20 unless given.
QFrame* card(QWidget* body, int padding = 20) {
  auto* f = new QFrame;
  f->setProperty("card", true);
  auto* l = new QVBoxLayout(f);
  l->setContentsMargins(padding, padding, padding, padding);
  l->addWidget(body);
  return f;
}

// Puts an uppercased small heading over the inner layout. The trailing stretch keeps the content
// at the top when the cell is taller, as it is in the typography card that spans two rows.
QWidget* section(const QString& title, QLayout* inner) {
  auto* w = new QWidget;
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(10);
  auto* heading = text(title.toUpper(), TextStyle::labelSmall);
  col->addWidget(heading);
  col->addLayout(inner);
  col->addStretch(1);
  return w;
}

// Lays the samples out in a two-column grid. Typography runs down column 0 over rows 0 and 1,
// buttons and text fields stack in column 1, and the controls card spans both columns in row 2.
// Equal column stretch splits spare width evenly.
QWidget* themeSample() {
  auto* body = new QWidget;
  auto* grid = new QGridLayout(body);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(24);
  grid->setVerticalSpacing(20);

  // Typography.
  auto* type = new QVBoxLayout;
  type->setSpacing(4);
  type->addWidget(text(QStringLiteral("Display small"), TextStyle::displaySmall));
  type->addWidget(text(QStringLiteral("Headline medium"), TextStyle::headlineMedium));
  type->addWidget(text(QStringLiteral("Title large"), TextStyle::titleLarge));
  type->addWidget(text(QStringLiteral("Title medium · semi-bold"), TextStyle::titleMedium));
  type->addWidget(text(QStringLiteral("Body medium: the quick brown fox jumps over the lazy dog."), TextStyle::bodyMedium));
  type->addWidget(text(QStringLiteral("Body small, muted — for captions and hints."), TextStyle::bodySmall, true));
  grid->addWidget(card(section(QStringLiteral("Typography"), type)), 0, 0, 2, 1);

  // Buttons.
  auto* buttons = new ui::FlowLayout(nullptr, 10, 10);
  buttons->addWidget(button(QStringLiteral("Start exam"), QString()));
  buttons->addWidget(button(QStringLiteral("Tonal"), QStringLiteral("tonal")));
  buttons->addWidget(button(QStringLiteral("Outlined"), QStringLiteral("outlined")));
  buttons->addWidget(button(QStringLiteral("Text"), QStringLiteral("text")));
  buttons->addWidget(button(QStringLiteral("Submit"), QStringLiteral("danger")));
  // Disabled with an empty variant, so it can be compared with the first button.
  buttons->addWidget(button(QStringLiteral("Disabled"), QString(), false));
  grid->addWidget(card(section(QStringLiteral("Buttons"), buttons)), 0, 1);

  // Fields.
  auto* fields = new QVBoxLayout;
  fields->setSpacing(10);
  auto* email = new QLineEdit;
  email->setPlaceholderText(QStringLiteral("Email"));
  fields->addWidget(email);
  auto* filled = new QLineEdit(QStringLiteral("student@example.com"));
  fields->addWidget(filled);
  // The error property on this field and the error tone on the label below show the invalid-field
  // look together.
  auto* bad = new QLineEdit(QStringLiteral("not-an-email"));
  bad->setProperty("error", true);
  fields->addWidget(bad);
  auto* err = text(QStringLiteral("Enter a valid email address."), TextStyle::bodySmall);
  err->setProperty("tone", QStringLiteral("error"));
  fields->addWidget(err);
  auto* combo = new QComboBox;
  combo->addItems({QStringLiteral("Class 10"), QStringLiteral("Class 12")});
  fields->addWidget(combo);
  grid->addWidget(card(section(QStringLiteral("Text fields"), fields)), 1, 1);

  // Selection controls, chips and progress.
  auto* controls = new QVBoxLayout;
  controls->setSpacing(10);
  auto* checks = new QHBoxLayout;
  checks->setSpacing(18);
  auto* c1 = new QCheckBox(QStringLiteral("Shuffle questions"));
  c1->setChecked(true);
  checks->addWidget(c1);
  checks->addWidget(new QCheckBox(QStringLiteral("Negative marking")));
  auto* r1 = new QRadioButton(QStringLiteral("Immediate"));
  r1->setChecked(true);
  checks->addWidget(r1);
  checks->addWidget(new QRadioButton(QStringLiteral("After publish")));
  auto* sw = new QCheckBox(QStringLiteral("Published"));
  // A plain checkbox given the switch variant, so the stylesheet can draw it apart from the two
  // checkboxes above.
  sw->setProperty("variant", QStringLiteral("switch"));
  sw->setChecked(true);
  checks->addWidget(sw);
  checks->addStretch(1);
  controls->addLayout(checks);
  auto* chips = new ui::FlowLayout(nullptr, 8, 8);
  // One chip per status word, for eight statuses.
  for (const char* w : {"published", "draft", "closed", "in_progress", "submitted", "pending", "verified", "rejected"}) {
    chips->addWidget(new app::StatusChip(QString::fromLatin1(w)));
  }
  chips->addWidget(new app::ScoreBadge(7.5, 10.0, 75.0, true));
  chips->addWidget(new app::ScoreBadge(3.0, 10.0, 30.0, false));
  controls->addLayout(chips);
  auto* tabs = new QTabBar;
  tabs->addTab(QStringLiteral("All"));
  tabs->addTab(QStringLiteral("Published"));
  tabs->addTab(QStringLiteral("Drafts"));
  // No base line under the tabs. The bar is added left-aligned so it keeps its own width.
  tabs->setDrawBase(false);
  controls->addWidget(tabs, 0, Qt::AlignLeft);
  auto* progress = new QHBoxLayout;
  progress->setSpacing(16);
  auto* lin = new ui::LinearProgress;
  lin->setValue(0.62);
  progress->addWidget(lin, 1);
  // The second bar and the second circle get no value, so each control is shown both with a value
  // and in the state it has before one is set.
  auto* ind = new ui::LinearProgress;
  progress->addWidget(ind, 1);
  auto* circ = new ui::CircularProgress(28);
  circ->setValue(0.7);
  progress->addWidget(circ);
  progress->addWidget(new ui::CircularProgress(28));
  controls->addLayout(progress);
  grid->addWidget(card(section(QStringLiteral("Controls"), controls)), 2, 0, 1, 2);
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(1, 1);
  return samplePage(QStringLiteral("Zelvano theme"), body);
}

// Chips for the theme sample's eight statuses plus an uppercase spelling and one more word, so the
// picture shows how the chip renders words outside that set. The badges cover both flag values,
// all fields empty, and a negative score.
QWidget* statusComponents() {
  auto* body = new QWidget;
  auto* col = new QVBoxLayout(body);
  col->setSpacing(18);
  auto* chips = new ui::FlowLayout(nullptr, 8, 8);
  for (const char* w : {"published", "draft", "closed", "in_progress", "submitted", "pending", "verified", "rejected",
                        "DRAFT", "archived"}) {
    chips->addWidget(new app::StatusChip(QString::fromLatin1(w)));
  }
  col->addWidget(card(section(QStringLiteral("Status chips"), chips)));
  auto* badges = new ui::FlowLayout(nullptr, 8, 8);
  badges->addWidget(new app::ScoreBadge(7.5, 10.0, 75.0, true));
  badges->addWidget(new app::ScoreBadge(2.0, 10.0, 20.0, false));
  badges->addWidget(new app::ScoreBadge(std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  // -1.25 out of 40 is -3.125 percent, so this badge draws a score below zero.
  badges->addWidget(new app::ScoreBadge(-1.25, 40.0, -3.125, false));
  col->addWidget(card(section(QStringLiteral("Score badges"), badges)));
  col->addStretch(1);
  return samplePage(QStringLiteral("Status and scores"), body);
}

// Six stat cards in an aspect-ratio grid with 12 pixel spacing. The entries call it with 3 columns
// at 1.4 and with 2 columns at 1.0, giving a wide and a compact layout.
QWidget* statCards(int columns, double ratio) {
  auto* body = new QWidget;
  auto* grid = new ui::AspectGridLayout(columns, ratio, 12, body);
  // The only card given a click handler and no colour; its handler does nothing.
  grid->addWidget(new app::StatCard(QStringLiteral("Students"), QStringLiteral("1284"), QStringLiteral("people"),
                                    std::nullopt, [] {}, QStringLiteral("38 joined this week")));
  // The segments 30, 9 and 3 sum to 42, the card's value.
  grid->addWidget(new app::StatCard(QStringLiteral("Exams"), QStringLiteral("42"), QStringLiteral("assignment"),
                                    AppColors::amber, {}, std::nullopt,
                                    std::vector<app::StatSegment>{{30, AppColors::green}, {9, AppColors::amber},
                                                                  {3, AppColors::grey}}));
  // A long subtitle exercises wrapping, and a zero segment sits beside a non-zero one.
  grid->addWidget(new app::StatCard(QStringLiteral("Pending payments"), QStringLiteral("7"),
                                    QStringLiteral("payments"), AppColors::green, {},
                                    QStringLiteral("Oldest waiting since yesterday, please review them soon"),
                                    std::vector<app::StatSegment>{{3, AppColors::green}, {0, AppColors::red}}));
  // Every segment is zero, so this card draws a bar whose parts sum to nothing.
  grid->addWidget(new app::StatCard(QStringLiteral("Submissions"), QStringLiteral("0"), QStringLiteral("fact_check"),
                                    std::nullopt, {}, std::nullopt,
                                    std::vector<app::StatSegment>{{0, AppColors::green}, {0, AppColors::red}}));
  grid->addWidget(new app::StatCard(QStringLiteral("Revenue"), QStringLiteral("₹18400"), QStringLiteral("sell"),
                                    AppColors::green));
  grid->addWidget(new app::StatCard(QStringLiteral("Blocked"), QStringLiteral("2"), QStringLiteral("block"),
                                    AppColors::red));
  // The wrapper's trailing stretch keeps the grid at the top of the page instead of letting it
  // take the remaining height.
  auto* wrap = new QWidget;
  auto* col = new QVBoxLayout(wrap);
  col->setContentsMargins(0, 0, 0, 0);
  col->addWidget(body);
  col->addStretch(1);
  return samplePage(QStringLiteral("Dashboard figures"), wrap);
}

// Three exam rows in cards, the first published and the rest drafts. This gives the toast, snack
// bar, dialog and sheet entries a page to sit over.
QWidget* samplePageWithList() {
  auto* body = new QWidget;
  auto* col = new QVBoxLayout(body);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(12);
  for (int i = 0; i < 3; ++i) {
    auto* row = new QWidget;
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    auto* t = new QVBoxLayout;
    t->addWidget(text(QStringLiteral("Physics Mock Test %1").arg(i + 1), TextStyle::titleMedium));
    t->addWidget(text(QStringLiteral("60 min · 40 questions"), TextStyle::bodySmall, true));
    h->addLayout(t, 1);
    h->addWidget(new app::StatusChip(i == 0 ? QStringLiteral("published") : QStringLiteral("draft")));
    col->addWidget(card(row, 16));
  }
  col->addStretch(1);
  return samplePage(QStringLiteral("Exams"), body);
}

// content is the page stack from stackWith, passed as the widget the toast is shown over.
void showToast(QWidget* content, app::ToastType type, const QString& message) {
  app::AppToast::show(content, message, type);
}

// Every overlay entry wraps its page in a stack and receives that stack as content in its prepare
// step.
QWidget* stackWith(QWidget* page) {
  auto* stack = new ui::PageStack;
  stack->push(page);
  return stack;
}

GALLERY_ENTRY(theme_sample, 1280, 860, [] { return themeSample(); });
GALLERY_ENTRY(components_status, 900, 420, [] { return statusComponents(); });
GALLERY_ENTRY(components_stat_cards, 1024, 560, [] { return statCards(3, 1.4); });
GALLERY_ENTRY(components_stat_cards_compact, 480, 900, [] { return statCards(2, 1.0); });
GALLERY_ENTRY(empty_state, 800, 520, [] {
  return new app::EmptyState(QStringLiteral("inbox"), QStringLiteral("No exams yet"),
                             QStringLiteral("Published exams for your course will appear here."));
});
// An empty state with an action that does nothing and an extra text-style sign-out button.
GALLERY_ENTRY(empty_state_error, 800, 520, [] {
  auto* extra = new QPushButton(QStringLiteral("Sign out"));
  extra->setProperty("variant", QStringLiteral("text"));
  return new app::EmptyState(QStringLiteral("wifi_off"), QStringLiteral("Couldn't load your profile"),
                             QStringLiteral("Check your internet connection and try again."), [] {}, extra);
});
GALLERY_ENTRY(loading_view, 800, 520, [] { return new app::LoadingView(QStringLiteral("Signing you in…")); });
GALLERY_ENTRY(skeleton_list, 720, 560, [] { return new app::SkeletonList(4); });
// The overlay entries raise their toast or bar in the prepare step, after the page has been shown
// and settled, so it is drawn over a laid-out page.
GALLERY_ENTRY(toast_success, 900, 520, [] { return stackWith(samplePageWithList()); },
              [](QWidget* c) { showToast(c, app::ToastType::success, QStringLiteral("Exam published.")); });
GALLERY_ENTRY(toast_error, 900, 520, [] { return stackWith(samplePageWithList()); },
              [](QWidget* c) {
                // The message is long, so the picture shows how the toast wraps text.
                showToast(c, app::ToastType::error,
                          QStringLiteral("Your submission could not be confirmed (offline, or time was over). Your "
                                         "answers are saved on this device — retry now, or contact the admin if it "
                                         "keeps failing."));
              });
GALLERY_ENTRY(toast_info, 900, 520, [] { return stackWith(samplePageWithList()); },
              [](QWidget* c) { showToast(c, app::ToastType::info, QStringLiteral("Reference copied.")); });
GALLERY_ENTRY(snack_bar, 900, 520, [] { return stackWith(samplePageWithList()); },
              [](QWidget* c) {
                ui::SnackBarSpec spec;
                spec.text = QStringLiteral("Exam moved back to draft.");
                spec.actionLabel = QStringLiteral("Undo");
                // Looks up the snack bar host for the stack and shows the text with an Undo
                // action.
                ui::SnackBarHost::of(c)->show(std::move(spec));
              });
GALLERY_ENTRY(dialog_sign_out, 1280, 720, [] { return stackWith(samplePageWithList()); },
              [](QWidget* c) {
                // Starts the sign-out flow with a coroutine that completes at once, so nothing
                // runs if the flow reaches that step. The string labels the spawned task.
                spawn(app::confirmAndSignOut(c, []() -> QCoro::Task<> { co_return; }), "gallery sign-out");
              });
GALLERY_ENTRY(bottom_sheet, 900, 720, [] { return stackWith(samplePageWithList()); },
              [](QWidget* c) {
                // The sheet's body has 24 pixels of margin on the sides and bottom and none on
                // top. It holds a title, a muted detail line and a right-aligned row of two
                // buttons.
                auto* body = new QWidget;
                auto* col = new QVBoxLayout(body);
                col->setContentsMargins(24, 0, 24, 24);
                col->setSpacing(12);
                col->addWidget(text(QStringLiteral("Student details"), TextStyle::titleLarge));
                col->addWidget(text(QStringLiteral("Roll number ZLV-2025-0042 · Class 12 · joined 05 Mar 2025"),
                                    TextStyle::bodyMedium, true));
                auto* row = new QHBoxLayout;
                row->addStretch(1);
                row->addWidget(button(QStringLiteral("Block"), QStringLiteral("outlined")));
                row->addWidget(button(QStringLiteral("Grant access"), QString()));
                col->addLayout(row);
                // Opens the sheet over the stack with the body built above.
                ui::openBottomSheet(c, body);
              });
GALLERY_ENTRY(qr_view, 520, 520, [] {
  auto* body = new QWidget;
  auto* col = new QVBoxLayout(body);
  // Stretch factor 1 lets the code's card take the page's height below the title.
  col->addWidget(card(new ui::QrView(QStringLiteral("upi://pay?pa=zelvano@upi&pn=Zelvano&am=499&cu=INR"))), 1);
  return samplePage(QStringLiteral("Pay by UPI"), body);
});

}  // namespace
}  // namespace zel::gallery
