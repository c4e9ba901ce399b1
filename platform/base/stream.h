#pragma once
// Stream<T>: a cold stream of values in the manner of a snapshot listener. Each listen starts
// the source anew; events reach the listener through the UI thread's event queue, in order;
// an error or done ends the subscription. Cancelling stops delivery at once, also of events
// already queued (cancel while delivering is safe).
#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/task.h"

namespace zel {

namespace detail {
// Shared between one subscription handle and its source.
struct SubscriptionState {
  std::atomic<bool> ended{false};
  std::mutex cancelMutex;
  std::function<void()> onCancel;  // the source's clean-up, run once

  void end() {
    if (ended.exchange(true)) return;
    std::function<void()> f;
    {
      std::lock_guard lock(cancelMutex);
      f = std::move(onCancel);
      onCancel = nullptr;
    }
    if (f) f();
  }
};

// Posts fn to the UI thread's event queue.
void postToUiThread(std::function<void()> fn);
}  // namespace detail

// The thread that made it, as a place to hand work back to. A plug-in records the thread it
// lives on when it is made (the UI thread in the desktop app, a connection's I/O thread in a
// server) and delivers what its workers and the store's listeners produce there, so that its
// state is only ever touched on that thread, whichever thread serves the event loop the
// application object lives on.
//
// Copies share one way in. post() is safe from any thread: fn runs later on the home thread's
// event queue, in the order posted, never inside post(). After close() (or once the last copy
// is gone) posts are dropped, also those still queued.
class HomeThread {
 public:
  HomeThread();
  void post(std::function<void()> fn) const;
  void close() const;
  // Whether the calling thread is this one's home.
  bool isHome() const;

 private:
  struct Box;
  std::shared_ptr<Box> box_;
};

// Handle of one listen. Copies share the subscription; cancel() ends it.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::shared_ptr<detail::SubscriptionState> s) : s_(std::move(s)) {}
  void cancel() {
    if (s_) s_->end();
  }
  bool isActive() const { return s_ && !s_->ended; }

 private:
  std::shared_ptr<detail::SubscriptionState> s_;
};

// The producer's side of one subscription. Safe to call from any thread; every call is
// queued to the UI thread and dropped once the subscription has ended.
template <typename T>
class Emitter {
 public:
  struct Callbacks {
    std::function<void(const T&)> onData;
    std::function<void(std::exception_ptr)> onError;
    std::function<void()> onDone;
  };
  Emitter(std::shared_ptr<detail::SubscriptionState> s, std::shared_ptr<Callbacks> cb)
      : s_(std::move(s)), cb_(std::move(cb)) {}

  bool isActive() const { return !s_->ended; }

  void add(T value) const {
    post([s = s_, cb = cb_, v = std::move(value)] {
      if (!s->ended && cb->onData) cb->onData(v);
    });
  }
  void addError(std::exception_ptr error) const {
    post([s = s_, cb = cb_, error] {
      if (s->ended) return;
      s->end();
      if (cb->onError) cb->onError(error);
    });
  }
  void close() const {
    post([s = s_, cb = cb_] {
      if (s->ended) return;
      s->end();
      if (cb->onDone) cb->onDone();
    });
  }

 private:
  template <typename F>
  static void post(F&& f) {
    detail::postToUiThread(std::function<void()>(std::forward<F>(f)));
  }
  std::shared_ptr<detail::SubscriptionState> s_;
  std::shared_ptr<Callbacks> cb_;
};

template <typename T>
class Stream {
 public:
  // Starts the source for one listener; returns the clean-up to run when the listen ends.
  using Source = std::function<std::function<void()>(const Emitter<T>&)>;

  Stream() = default;
  explicit Stream(Source source) : source_(std::move(source)) {}

  bool isValid() const { return static_cast<bool>(source_); }

  Subscription listen(std::function<void(const T&)> onData, std::function<void(std::exception_ptr)> onError = {},
                      std::function<void()> onDone = {}) const {
    auto state = std::make_shared<detail::SubscriptionState>();
    auto cb = std::make_shared<typename Emitter<T>::Callbacks>();
    cb->onData = std::move(onData);
    cb->onError = std::move(onError);
    cb->onDone = std::move(onDone);
    Emitter<T> emitter(state, cb);
    if (!source_) {
      emitter.close();
      return Subscription(state);
    }
    try {
      auto cleanup = source_(emitter);
      std::lock_guard lock(state->cancelMutex);
      if (state->ended) {
        // Ended while starting (a synchronous failure): clean up at once.
        if (cleanup) detail::postToUiThread(std::move(cleanup));
      } else {
        state->onCancel = std::move(cleanup);
      }
    } catch (...) {
      emitter.addError(std::current_exception());
    }
    return Subscription(state);
  }

  // The first value; throws the stream's error, or CloudException("no-value") when the stream
  // ends without a value.
  QCoro::Task<T> first() const {
    Completer<T> done;
    auto sub = listen([done](const T& v) mutable { done.complete(v); },
                      [done](std::exception_ptr e) mutable { done.completeError(e); },
                      [done]() mutable {
                        done.completeError(std::make_exception_ptr(
                            CloudException(QStringLiteral("no-value"), QStringLiteral("The stream ended without a value."))));
                      });
    struct Cancel {
      Subscription s;
      ~Cancel() { s.cancel(); }
    } cancel{sub};
    co_return co_await done;
  }

  // A stream of f(value) for each value; an exception thrown by f becomes the stream's error.
  template <typename F, typename U = std::invoke_result_t<F, const T&>>
  Stream<U> map(F f) const {
    auto src = source_;
    return Stream<U>([src, f](const Emitter<U>& out) -> std::function<void()> {
      Stream<T> in(src);
      auto sub = in.listen(
          [out, f](const T& v) {
            try {
              out.add(f(v));
            } catch (...) {
              out.addError(std::current_exception());
            }
          },
          [out](std::exception_ptr e) { out.addError(e); }, [out]() { out.close(); });
      return [sub]() mutable { sub.cancel(); };
    });
  }

  // A stream that emits value once and ends.
  static Stream<T> value(T v) {
    return Stream<T>([v](const Emitter<T>& e) -> std::function<void()> {
      e.add(v);
      e.close();
      return {};
    });
  }
  // A stream that fails at once with error.
  static Stream<T> error(std::exception_ptr err) {
    return Stream<T>([err](const Emitter<T>& e) -> std::function<void()> {
      e.addError(err);
      return {};
    });
  }
  // A stream that ends at once without a value.
  static Stream<T> empty() {
    return Stream<T>([](const Emitter<T>& e) -> std::function<void()> {
      e.close();
      return {};
    });
  }

 private:
  Source source_;
};

// A hot source shared by any number of listeners (a broadcast): each add reaches every
// listener subscribed at that moment.
template <typename T>
class StreamController {
  struct Shared {
    std::mutex m;
    uint64_t nextId = 0;
    std::map<uint64_t, Emitter<T>> listeners;
    bool closed = false;
  };

 public:
  StreamController() : s_(std::make_shared<Shared>()) {}

  Stream<T> stream() const {
    auto s = s_;
    return Stream<T>([s](const Emitter<T>& e) -> std::function<void()> {
      std::lock_guard lock(s->m);
      if (s->closed) {
        e.close();
        return {};
      }
      const uint64_t id = s->nextId++;
      s->listeners.emplace(id, e);
      std::weak_ptr<Shared> w = s;
      return [w, id] {
        if (auto s = w.lock()) {
          std::lock_guard lock(s->m);
          s->listeners.erase(id);
        }
      };
    });
  }
  void add(const T& v) const {
    for (auto& e : snapshot()) e.add(v);
  }
  void addError(std::exception_ptr err) const {
    for (auto& e : snapshot()) e.addError(err);
  }
  void close() const {
    {
      std::lock_guard lock(s_->m);
      s_->closed = true;
    }
    for (auto& e : snapshot()) e.close();
  }
  bool hasListeners() const {
    std::lock_guard lock(s_->m);
    return !s_->listeners.empty();
  }

 private:
  std::vector<Emitter<T>> snapshot() const {
    std::lock_guard lock(s_->m);
    std::vector<Emitter<T>> out;
    for (auto& [id, e] : s_->listeners) out.push_back(e);
    return out;
  }
  std::shared_ptr<Shared> s_;
};

}  // namespace zel
