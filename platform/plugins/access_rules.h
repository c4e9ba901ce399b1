#pragma once
// Who may read, query and write which documents. Every request the document-database plug-in
// serves passes through here before it reaches the backend.
//
// The rules are written per collection as plain functions of: the caller (uid and profile),
// the documents concerned (before and after a write), other documents they need to look at
// (the caller's attempt for an exam, the order for a priced exam...) and the commit time,
// which is the store's clock, never the client's.
//
// A query is judged by its filters, not by its results: it is allowed only when the filters
// guarantee that every document it could return is readable. A student never gets a silently
// filtered list, only the whole answer or "permission-denied". A query's start-after document
// must be readable too: the store compares it with the results, which would tell its fields.
//
// What a student may write, in short: their profile (never role, activity, or a roll number
// other than one the counter issues to them in the same commit, with its claim document
// rollNumbers/{rollNo} = {"uid"}); a new attempt exactly as the app starts one (the exam's
// own questions in some order, their own name and roll number, the exam's count raised in the
// same commit); progress until the attempt's deadline plus the grace period, after which only
// the submission (of the answers already stored) and further violations, stamped with the
// commit time; an order carrying the exam's own title and price. A blocked or inactive student
// writes no attempts and no orders.
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "platform/plugins/database_backend.h"

namespace zel::plugins {

// The signed-in identity a request runs for.
struct Caller {
  QString uid;              // empty: signed out
  StoredDocument profile;   // users/{uid} as stored (may not exist)
  // The account's e-mail as the identity service holds it (empty text: the account has none);
  // a profile's "email" must be it. nullopt where nobody told the plug-in (tests acting as a
  // uid directly): then the e-mail is not judged.
  std::optional<QString> email;

  bool signedIn() const { return !uid.isEmpty(); }
  bool isAdmin() const;
};

struct RuleDecision {
  bool allowed = false;
  QString reason;  // why a request was refused, for diagnostics (never shown to users)

  static RuleDecision allow() { return {true, {}}; }
  static RuleDecision deny(QString why) { return {false, std::move(why)}; }
  explicit operator bool() const { return allowed; }
};

// Reads any document's current state (before the commit being judged, for writes).
using DocumentReader = std::function<StoredDocument(const QString& path)>;
// Lists a collection's documents as they stand before the commit, each with only the fields
// named (all when empty).
using CollectionReader = std::function<std::vector<StoredDocument>(const QString& collection, const QStringList& fields)>;

struct RuleSettings {
  // How long past an attempt's deadline its answers may still change: the player's last sync
  // may be on its way when the time runs out.
  std::chrono::seconds submissionGrace{120};
};

class AccessRules {
 public:
  // A single-document read or listen. doc is the document's current state (possibly missing).
  static RuleDecision canRead(const Caller& caller, const StoredDocument& doc, const DocumentReader& read);
  // A query, listen on a query, or aggregate.
  static RuleDecision canQuery(const Caller& caller, const QuerySpec& query, const DocumentReader& read);
  // A whole commit: every change must be allowed on its own, judged with the other changes of
  // the same commit in view (an exam's attempt count may only rise with a new attempt).
  // Without `list`, a commit that needs a collection listed (a new attempt) is refused.
  static RuleDecision canCommit(const Caller& caller, const std::vector<DocumentChange>& changes,
                                const DocumentReader& readBefore, Timestamp commitTime,
                                const CollectionReader& list = {}, const RuleSettings& settings = {});
  // The same with the changes worked out only when a rule looks at them (an administrator's
  // commit is allowed without).
  using ChangeList = std::function<const std::vector<DocumentChange>&()>;
  static RuleDecision canCommit(const Caller& caller, const ChangeList& changes, const DocumentReader& readBefore,
                                Timestamp commitTime, const CollectionReader& list = {},
                                const RuleSettings& settings = {});

  // An exam may hold its results back until an administrator publishes them; its attempts are
  // graded (and regraded) meanwhile. Until then a student is shown their attempt without these
  // fields (the result screens say "Result pending"), may not filter, order or sum their
  // attempts by them, and reads no answer keys.
  static const QStringList& resultFields();
  // Removes the result fields from doc when the caller is a student and doc is an attempt whose
  // exam holds its results back; true when it removed any.
  static bool holdBackResults(const Caller& caller, StoredDocument& doc, const DocumentReader& read);
  // Whether this exam document keeps its attempts' results from students for now.
  static bool examHoldsResults(const StoredDocument& exam);

  // The roll number the counter issues as `number` (SID00001, SID123456).
  static QString rollNumberText(int64_t number);
  static constexpr char kRollNumberClaims[] = "rollNumbers";
  // rollNumberHolders/{uid} = {"rollNo"}: made with the account's one claim, so that an account
  // claims one number only and finds it again when its profile is made anew.
  static constexpr char kRollNumberHolders[] = "rollNumberHolders";

  // Login-session records one account may hold, and the length of each of their texts.
  static constexpr int64_t kMaxSessionRecords = 500;
  static constexpr qsizetype kMaxSessionTextLength = 256;
};

}  // namespace zel::plugins
