#pragma once
// Helpers around QCoro tasks: a completer that bridges callbacks into an awaitable,
// fire-and-forget tasks that are kept alive and whose failures are logged, and a timeout.
#include <QCoro/QCoroTask>
#include <QDebug>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "platform/base/errors.h"

namespace zel {

namespace detail {

// What the completers of a value and of nothing share: the error, the waiters, and waking
// them once.
struct CompleterState {
  std::exception_ptr error;
  bool done = false;
  std::vector<std::coroutine_handle<>> waiters;
};

template <typename State>
class CompleterBase {
 public:
  bool isCompleted() const { return s_->done; }
  void completeError(std::exception_ptr error) {
    if (s_->done) return;
    s_->error = std::move(error);
    finish();
  }

 protected:
  CompleterBase() : s_(std::make_shared<State>()) {}

  struct AwaiterBase {
    std::shared_ptr<State> s;
    bool await_ready() const noexcept { return s->done; }
    void await_suspend(std::coroutine_handle<> h) { s->waiters.push_back(h); }
    void rethrowIfFailed() const {
      if (s->error) std::rethrow_exception(s->error);
    }
  };

  void finish() {
    s_->done = true;
    auto waiters = std::move(s_->waiters);
    s_->waiters.clear();
    auto keep = s_;  // resuming may drop the last other reference
    for (auto h : waiters) h.resume();
  }
  std::shared_ptr<State> s_;
};

template <typename T>
struct ValueCompleterState : CompleterState {
  std::optional<T> value;
};

}  // namespace detail

// A one-shot result set from a callback and awaited from a coroutine. Completing twice is
// ignored, so a late callback (after a timeout, say) is harmless.
template <typename T>
class Completer : public detail::CompleterBase<detail::ValueCompleterState<T>> {
  using Base = detail::CompleterBase<detail::ValueCompleterState<T>>;

 public:
  void complete(T value) {
    if (this->s_->done) return;
    this->s_->value.emplace(std::move(value));
    this->finish();
  }

  struct Awaiter : Base::AwaiterBase {
    T await_resume() {
      this->rethrowIfFailed();
      return *this->s->value;
    }
  };
  Awaiter operator co_await() const { return Awaiter{{this->s_}}; }

  QCoro::Task<T> future() const {
    // A named awaiter: gcc 12 destroys a braced temporary in a co_await operand twice.
    Awaiter awaiter{{this->s_}};
    co_return co_await awaiter;
  }
};

template <>
class Completer<void> : public detail::CompleterBase<detail::CompleterState> {
 public:
  void complete() {
    if (s_->done) return;
    finish();
  }

  struct Awaiter : AwaiterBase {
    void await_resume() { rethrowIfFailed(); }
  };
  Awaiter operator co_await() const { return Awaiter{{s_}}; }

  QCoro::Task<> future() const {
    Awaiter awaiter{{s_}};  // named: see Completer<T>::future
    co_await awaiter;
  }
};

namespace detail {
template <typename T>
QCoro::Task<> runDetached(QCoro::Task<T> task, const char* label) {
  try {
    co_await std::move(task);
  } catch (...) {
    qWarning().noquote() << (label ? label : "task") << "failed:" << errorText(std::current_exception());
  }
}

template <typename T>
QCoro::Task<> forward(QCoro::Task<T> task, Completer<T> out) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      out.complete();
    } else {
      out.complete(co_await std::move(task));
    }
  } catch (...) {
    out.completeError(std::current_exception());
  }
}
}  // namespace detail

// Runs a task to its end without anybody awaiting it. The coroutine frame keeps itself alive
// until it finishes; a failure is logged, never lost silently.
template <typename T>
void spawn(QCoro::Task<T>&& task, const char* label = nullptr) {
  detail::runDetached(std::move(task), label);
}

// Awaits task for at most `limit`; past it throws CloudException("deadline-exceeded").
// The task itself goes on running; its late result is dropped.
template <typename T>
QCoro::Task<T> withTimeout(QCoro::Task<T> task, std::chrono::milliseconds limit) {
  Completer<T> done;
  detail::forward(std::move(task), done);
  // The timer may fire the completion that ends this coroutine, so it is released later,
  // never from inside its own signal.
  auto* timer = new QTimer();
  timer->setSingleShot(true);
  QObject::connect(timer, &QTimer::timeout, [done]() mutable {
    done.completeError(std::make_exception_ptr(CloudException(QStringLiteral("deadline-exceeded"),
                                                              QStringLiteral("The operation timed out."))));
  });
  timer->start(limit);
  struct Release {
    QTimer* t;
    ~Release() {
      t->stop();
      t->deleteLater();
    }
  } release{timer};
  if constexpr (std::is_void_v<T>) {
    co_await done;
  } else {
    co_return co_await done;
  }
}

// Resumes after `ms` milliseconds on the event loop.
QCoro::Task<> delay(int ms);

}  // namespace zel
