#pragma once
// The providers through which screens reach the services and every live list or record.
//
// Each is created on its first read and kept for the life of the app (ProviderContainer);
// invalidating one (retry, pull to refresh) builds it afresh. The ones that depend on who is
// signed in watch authStateProvider, so they start over with the new user whenever the
// authentication state changes. While that state is loading or nobody is signed in, the uid
// they use is the empty text.
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "app/models/app_settings.h"
#include "app/models/attempt_model.h"
#include "app/models/exam_model.h"
#include "app/models/order_model.h"
#include "app/models/user_model.h"
#include "app/providers/exam_lookup.h"
#include "app/services/admin_service.h"
#include "app/services/attempt_service.h"
#include "app/services/auth_service.h"
#include "app/services/dashboard_revenue.h"
#include "app/services/exam_service.h"
#include "app/services/order_service.h"
#include "app/services/settings_service.h"
#include "platform/base/stream.h"
#include "platform/cloud/auth.h"
#include "platform/cloud/firestore.h"
#include "platform/cloud/server_link.h"
#include "platform/state/provider_container.h"

namespace zel::app {

// Counter name → value, for the admin dashboard.
using DashboardCounts = std::map<QString, int64_t>;

// ---- services (one instance each, over the default cloud app) ----------------------------
extern const state::Provider<std::shared_ptr<AuthService>> authServiceProvider;
extern const state::Provider<std::shared_ptr<ExamService>> examServiceProvider;
extern const state::Provider<std::shared_ptr<AttemptService>> attemptServiceProvider;
extern const state::Provider<std::shared_ptr<AdminService>> adminServiceProvider;
extern const state::Provider<std::shared_ptr<OrderService>> orderServiceProvider;
extern const state::Provider<std::shared_ptr<SettingsService>> settingsServiceProvider;

// ---- screen state -------------------------------------------------------------------------
// The selected tab of the student shell, initially 0.
extern const state::StateProvider<int> studentTabProvider;

// ---- live data ----------------------------------------------------------------------------
// The signed-in user, or none.
extern const state::StreamProvider<std::optional<cloud::User>> authStateProvider;
// The link to a school's server: up, or down and why (always up on one machine).
extern const state::StreamProvider<cloud::LinkStatus> serverLinkProvider;
// The signed-in user's profile (created or completed first), absent without a user or document.
extern const state::StreamProvider<std::optional<UserModel>> userProfileProvider;
// Published exams / all exams, newest first, at most 200.
extern const state::StreamProvider<QList<ExamModel>> publishedExamsProvider;
extern const state::StreamProvider<QList<ExamModel>> allExamsProvider;
// By course: the course's published exams, newest first, with the fields the student's lists,
// searches and counts use. The counters a start writes into an exam are left out, so a student
// starting an exam anywhere redraws nothing here. The course "General" stands for the empty
// folder.
extern const state::StreamProviderFamily<QList<ExamModel>> courseCatalogueProvider;
// By course: the course's published exams with only their folder, type and question count —
// what the home's test series counts. A card needs more: these models are for counting only.
extern const state::StreamProviderFamily<QList<ExamModel>> courseSeriesProvider;
// Exams by id, for attempts whose exam no loaded list holds (closed, unpublished, removed).
extern const state::Provider<std::shared_ptr<ExamLookup>> examLookupProvider;
// Every attempt of the signed-in student, latest start first. Only the fields the lists show
// are read, so the answers an open exam keeps saving deliver nothing here.
extern const state::StreamProvider<QList<AttemptModel>> myAttemptsProvider;
// The same fields, for the home: the student's attempts still in progress (all of them), and,
// by a number n given as text, the student's n latest attempts of any status.
extern const state::StreamProvider<QList<AttemptModel>> myOpenAttemptsProvider;
extern const state::StreamProviderFamily<QList<AttemptModel>> myLatestAttemptsProvider;
// The signed-in student's orders, all of them.
extern const state::StreamProvider<QList<OrderModel>> myOrdersProvider;
// The signed-in user's login sessions, newest first, at most 50; stays loading while signed out.
extern const state::StreamProvider<QList<Value::Map>> mySessionsProvider;
extern const state::StreamProvider<AppSettings> appSettingsProvider;
extern const state::StreamProvider<QList<UserModel>> allUsersProvider;
// Profiles whose "isActive" is true / false; profiles without the key are in neither.
extern const state::StreamProvider<QList<UserModel>> activeUsersProvider;
extern const state::StreamProvider<QList<UserModel>> pendingUsersProvider;
extern const state::StreamProvider<QList<OrderModel>> allOrdersProvider;
// Newest 6 profiles, newest 200 orders and the 12 latest attempts, for the admin dashboard.
extern const state::StreamProvider<QList<UserModel>> recentUsersProvider;
extern const state::StreamProvider<QList<OrderModel>> dashboardOrdersProvider;
extern const state::StreamProvider<QList<AttemptModel>> recentAttemptsProvider;
// The eleven dashboard counters, fetched at once and then again 30 seconds after each delivery.
extern const state::StreamProvider<DashboardCounts> dashboardCountsProvider;

// ---- one computation ----------------------------------------------------------------------
// Paid revenue of the last 14 local days by day of verification, following the store (see
// dashboard_revenue.h).
extern const state::StreamProvider<RevenueDays> dashboardRevenueProvider;
extern const state::FutureProvider<int64_t> orphanSubmissionsProvider;

// ---- per id -------------------------------------------------------------------------------
// By exam id: the signed-in student's attempt at it, absent while there is none.
extern const state::StreamProviderFamily<std::optional<AttemptModel>> attemptProvider;
// By user id, for the admin's student sheet.
extern const state::StreamProviderFamily<QList<Value::Map>> userSessionsProvider;
extern const state::StreamProviderFamily<QList<AttemptModel>> studentAttemptsProvider;
extern const state::StreamProviderFamily<QList<OrderModel>> studentOrdersProvider;

// ---- the published exams of every course, read once --------------------------------------
// A search over every course and the list of courses in use read all published exams once,
// when asked, rather than following them: followed, every exam published anywhere would
// deliver the whole school's list again. Same fields as courseCatalogueProvider.
QCoro::Task<QList<ExamModel>> fetchPublishedCatalogue();
// The number of published exams of each course of the fixed list, in its order; with
// `total`, the number of all published exams is added last under the empty name.
QCoro::Task<std::vector<std::pair<QString, int>>> fetchCourseCounts(bool total = false);
// The course folders holding published exams ("General" for the exams of no folder), worked
// out from counts: a count per fixed course, of the exams of no folder and of all. Only when
// these leave exams unaccounted for (folders outside the fixed list) is the folder of each
// published exam read, and nothing else of it.
QCoro::Task<QStringList> fetchCoursesInUse();

// ---- the dashboard counters ---------------------------------------------------------------
// The counter names, in the order the dashboard lists them.
const std::vector<QString>& dashboardCounterNames();
// One fetch of all eleven counters, one aggregate query after another; the first query that
// fails fails the fetch. "blocked" counts students only; "revenueTotal" leaves free grants out.
QCoro::Task<DashboardCounts> fetchDashboardCounts(cloud::Firestore db);
// The aggregate queries one fetch runs (revenue takes four: paid = verified less grants).
int dashboardQueriesPerFetch();
// Time between the end of one fetch and the start of the next.
inline constexpr int kDashboardRefreshMs = 30000;

}  // namespace zel::app
