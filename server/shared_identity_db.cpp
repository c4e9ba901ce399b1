/*
 * Lets many identity services share one underlying identity database connection by giving each a
 * Handle over a common Core. A recursive mutex in the Core is held from prepare() for as long as
 * the returned HeldCursor lives, and from begin() until commit() or rollback(). The same thread
 * can therefore nest a statement inside its own transaction, while other threads wait.
 */
#include "server/shared_identity_db.h"

#include <mutex>

namespace zel::server {

// Handles and cursors each keep a shared_ptr to the Core. It lives as long as any of them does,
// even after the SharedIdentityDatabase itself is gone.
struct SharedIdentityDatabase::Core {
  // Recursive: a service runs statements inside its own transaction.
  std::recursive_mutex mu;
  std::unique_ptr<identity::Database> db;
};

namespace {

using Core = SharedIdentityDatabase::Core;

// A statement that keeps the connection until it is destroyed.
class HeldCursor : public identity::Cursor {
 public:
  HeldCursor(std::shared_ptr<Core> core, std::unique_ptr<identity::Cursor> inner)
      : core_(std::move(core)), inner_(std::move(inner)) {}
  ~HeldCursor() override {
    // The inner statement is destroyed before the unlock, so its reset never runs while another
    // thread holds the connection.
    inner_.reset();  // the statement is reset on the connection while it is still held
    core_->mu.unlock();
  }
  void bindText(int index, const QString& text) override { inner_->bindText(index, text); }
  void bindBlob(int index, const QByteArray& blob) override { inner_->bindBlob(index, blob); }
  void bindInteger(int index, int64_t number) override { inner_->bindInteger(index, number); }
  void bindNull(int index) override { inner_->bindNull(index); }
  bool step() override { return inner_->step(); }
  QString text(int column) const override { return inner_->text(column); }
  QByteArray blob(int column) const override { return inner_->blob(column); }
  int64_t integer(int column) const override { return inner_->integer(column); }
  bool isNull(int column) const override { return inner_->isNull(column); }

 private:
  std::shared_ptr<Core> core_;
  std::unique_ptr<identity::Cursor> inner_;
};

class Handle : public identity::Database {
 public:
  explicit Handle(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  // The lock is handed over to the HeldCursor, whose destructor releases it. If prepare throws, no
  // cursor exists, so it is released here instead.
  std::unique_ptr<identity::Cursor> prepare(const char* sql) override {
    core_->mu.lock();
    try {
      return std::make_unique<HeldCursor>(core_, core_->db->prepare(sql));
    } catch (...) {
      core_->mu.unlock();
      throw;
    }
  }
  // Being recursive, the lock succeeds even while this thread holds an open statement or
  // transaction.
  int changes() const override {
    std::lock_guard g(core_->mu);
    return core_->db->changes();
  }
  void begin() override {
    core_->mu.lock();
    try {
      core_->db->begin();
    } catch (...) {
      core_->mu.unlock();
      throw;
    }
  }
  void commit() override {
    // The unlock runs only after a successful commit, so a commit that throws leaves the
    // transaction's lock still held.
    core_->db->commit();  // throws with the hold kept: the rollback that follows releases it
    core_->mu.unlock();
  }
  void rollback() noexcept override {
    // This releases the lock begin() took, including the one a failed commit left in place.
    core_->db->rollback();
    core_->mu.unlock();
  }
  void prepareSchema() override {
    std::lock_guard g(core_->mu);
    core_->db->prepareSchema();
  }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

SharedIdentityDatabase::SharedIdentityDatabase(std::unique_ptr<identity::Database> db) : core_(std::make_shared<Core>()) {
  core_->db = std::move(db);
}

std::unique_ptr<identity::Database> SharedIdentityDatabase::handle() const { return std::make_unique<Handle>(core_); }

}  // namespace zel::server
