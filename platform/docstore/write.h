#pragma once
// Writes and their preconditions; a commit applies a list of writes atomically.
#include <QString>
#include <optional>
#include <vector>

#include "platform/base/value.h"

namespace zel::docstore {

// The most writes one commit (batch or transaction) may hold.
inline constexpr int kMaxWritesPerCommit = 400;
// Largest encoded document accepted, and deepest nesting of lists and maps in one.
inline constexpr int kMaxDocumentBytes = 1024 * 1024;
inline constexpr int kMaxDepth = 20;

// Checked against the document's state when the write is applied. A failed precondition makes
// the whole commit fail with "failed-precondition" and write nothing.
struct Precondition {
  std::optional<bool> exists;           // must (not) exist
  std::optional<Timestamp> updateTime;  // must exist with exactly this version
  bool isNone() const { return !exists && !updateTime; }
};

// Sentinels (Value::serverTimestamp / arrayUnion / deleteField) may appear in data:
// - server timestamp: the commit's one time, the same for every field of every document;
// - array union: the stored list (or nothing, if the field is no list) followed by each given
//   element not already present, by Value equality;
// - field deletion: removes the key (update and merge only; in a merge also nested).
// Sentinels are refused inside lists. Keys are taken literally (no dotted paths); empty keys
// are refused.
struct Write {
  enum class Kind {
    Set,     // replaces the document (creates it when missing)
    Merge,   // creates it or merges the given keys; nested maps merge key by key
    Update,  // the document must exist ("not-found" otherwise); replaces the given top-level keys
    Delete,  // removes the document; deleting a missing document is fine
  };
  Kind kind = Kind::Set;
  QString path;  // document path
  Value data;    // a map (unused for Delete)
  Precondition precondition;

  static Write set(QString path, Value data) { return {Kind::Set, std::move(path), std::move(data), {}}; }
  static Write merge(QString path, Value data) { return {Kind::Merge, std::move(path), std::move(data), {}}; }
  static Write update(QString path, Value data) { return {Kind::Update, std::move(path), std::move(data), {}}; }
  static Write remove(QString path) { return {Kind::Delete, std::move(path), Value(), {}}; }
  Write& ifExists(bool mustExist) {
    precondition.exists = mustExist;
    return *this;
  }
  Write& ifUpdateTime(Timestamp version) {
    precondition.updateTime = version;
    return *this;
  }
};

struct CommitResult {
  Timestamp commitTime;  // the server time of the commit, also every written document's updateTime
};

// Collects writes for Store::commit (at most kMaxWritesPerCommit).
class WriteBatch {
 public:
  WriteBatch& set(QString path, Value data) { return add(Write::set(std::move(path), std::move(data))); }
  WriteBatch& merge(QString path, Value data) { return add(Write::merge(std::move(path), std::move(data))); }
  WriteBatch& update(QString path, Value data) { return add(Write::update(std::move(path), std::move(data))); }
  WriteBatch& remove(QString path) { return add(Write::remove(std::move(path))); }
  WriteBatch& add(Write w) {
    writes_.push_back(std::move(w));
    return *this;
  }
  const std::vector<Write>& writes() const { return writes_; }
  size_t size() const { return writes_.size(); }

 private:
  std::vector<Write> writes_;
};

}  // namespace zel::docstore
