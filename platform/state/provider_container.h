#pragma once
// The state container: screens reach services, live lists and records through providers.
//
// Declaring providers (global constants of the app; the address is the identity):
//
//   inline const Provider<std::shared_ptr<ExamService>> examServiceProvider(
//       [](Ref&) { return std::make_shared<ExamService>(); }, "examServiceProvider");
//
//   inline const StateProvider<int> studentTabProvider(0, "studentTabProvider");
//
//   inline const StreamProvider<std::vector<ExamModel>> publishedExamsProvider(
//       [](Ref& ref) { return ref.watch(examServiceProvider)->watchPublishedExams(); },
//       "publishedExamsProvider");
//
//   // A dependant of an async provider: value() raises the error of a stream that failed
//   // before delivering anything, so this provider then fails with the same error.
//   inline const StreamProvider<std::vector<AttemptModel>> myAttemptsProvider(
//       [](Ref& ref) {
//         const auto user = ref.watch(authStateProvider).valueOr(std::nullopt);
//         return ref.read(attemptServiceProvider)->watchMine(user ? user->uid : QString());
//       }, "myAttemptsProvider");
//
//   // Future providers: a capture-less coroutine lambda; `ref` stays valid across awaits.
//   inline const FutureProvider<int> orphanSubmissionsProvider(
//       [](Ref& ref) -> QCoro::Task<int> {
//         auto admin = ref.watch(adminServiceProvider);
//         co_return co_await admin->countOrphanSubmissions();
//       }, "orphanSubmissionsProvider");
//
//   inline const StreamProviderFamily<std::optional<AttemptModel>> attemptProvider(
//       [](Ref& ref, const QString& examId) { return ...watchAttempt(examId, uid); }, "attemptProvider");
//
// Using them (widgets use the app container):
//
//   auto& c = appContainer();
//   AsyncValue<std::vector<ExamModel>> exams = c.read(publishedExamsProvider);  // created here, lazily
//   c.listen(attemptProvider(examId), this, [this](const auto& attempt) { redraw(attempt); });
//   c.setState(studentTabProvider, 2);
//   c.invalidate(publishedExamsProvider);     // retry / pull to refresh: cancels and resubscribes
//
// Tests: ProviderContainer c({overrideWithValue(examServiceProvider, testService)});
//        ScopedAppContainer scope(c);
//
// Semantics:
// - A provider is created on its first read, watch or listen and is never released; its state
//   lives until the container is destroyed.
// - ref.watch(p) inside a create function makes a dependency: when p's state changes (new value,
//   invalidation, a new stream event) the provider is rebuilt — its previous stream cancelled,
//   its dispose callbacks run — and a stream or future provider turns loading while keeping its
//   previous value. ref.read(p) reads without a dependency.
// - After one change, each dependant is rebuilt exactly once (also across diamonds), in
//   dependency order, and listeners are told afterwards, dependencies before dependants.
// - Plain and state providers notify only when the new value differs, for types that can be
//   compared (containers are compared when their elements can be); other types always notify.
//   Stream and future providers notify on every event, since screens redraw on each delivery.
// - A dependency cycle raises ProviderError naming the providers involved.
// - Everything runs on the UI thread; stream events come through its event queue.
#include <QDebug>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/stream.h"
#include "platform/state/async_value.h"
#include "platform/state/providers.h"

namespace zel::state {

class ProviderContainer;

namespace detail {

class ElementBase;

struct ListenerRecordBase {
  virtual ~ListenerRecordBase() = default;
  bool active = true;
  bool hasOwner = false;
  QPointer<QObject> owner;
  QMetaObject::Connection ownerConnection;
  std::weak_ptr<ElementBase> element;

  bool live() const { return active && (!hasOwner || owner); }
  void cancel();
};

template <typename S>
struct ListenerRecord final : ListenerRecordBase {
  std::function<void(const S&)> callback;
};

// The container's per-provider node: state, dependency edges, listeners.
class ElementBase : public std::enable_shared_from_this<ElementBase> {
 public:
  ElementBase(ProviderContainer* container, const ProviderBase* provider) : container_(container), provider_(provider) {}
  virtual ~ElementBase() = default;
  ElementBase(const ElementBase&) = delete;
  ElementBase& operator=(const ElementBase&) = delete;

  const ProviderBase* provider() const { return provider_; }

  // Builds (or builds again) and reports whether the state seen by readers changed.
  bool rebuild();
  // The next rebuild keeps the last value while it reloads (an invalidation: retry, refresh).
  // A rebuild because a watched provider changed starts from nothing instead: its inputs (the
  // signed-in user, say) are different, so the old value may belong to someone else.
  bool keepValueOnNextBuild = false;
  // Container teardown: stops streams, runs dispose callbacks, ends listeners.
  void dispose();

  void addDisposer(uint64_t generation, std::function<void()> fn);
  void removeListener(const ListenerRecordBase* record);

 protected:
  virtual bool performBuild(Ref& ref, bool first) = 0;
  bool keepingValue() const { return keepingValue_; }
  virtual void stopWork() {}
  virtual void notifyListeners() = 0;

  // A state change that did not come from a build (a stream event, a finished future).
  void changedOutsideBuild();

  template <typename S>
  void notifyAll(const S& state);

  ProviderContainer* container_;
  const ProviderBase* provider_;

 public:
  // Graph bookkeeping, owned by the container.
  std::set<ElementBase*> dependencies;
  std::set<ElementBase*> dependants;
  int depth = 0;  // greater than the depth of every dependency
  bool dirty = false;
  bool queued = false;
  bool pendingNotify = false;
  bool building = false;
  bool disposed = false;
  uint64_t generation = 0;
  std::shared_ptr<Ref> ref;
  std::vector<std::function<void()>> disposers;
  std::vector<std::shared_ptr<ListenerRecordBase>> listeners;

  friend class zel::state::ProviderContainer;

 private:
  bool keepingValue_ = false;
  void tearDownBuild();
};

template <typename T>
QCoro::Task<> runFuture(QCoro::Task<T> task, std::weak_ptr<FutureElement<T>> element, uint64_t generation,
                        std::shared_ptr<Ref> keepRef);

}  // namespace detail

// The handle a create function gets. It stays usable across awaits of a future provider; once
// the provider has been rebuilt, watch() raises ProviderError (the result would be dropped
// anyway), and after the container is destroyed every call does.
class Ref {
 public:
  // Reads p and rebuilds this provider whenever p's state changes.
  template <typename P>
  typename P::State watch(const P& provider);
  // Reads p without a dependency.
  template <typename P>
  typename P::State read(const P& provider);
  // Runs fn when this build ends: on rebuild, invalidation or container teardown.
  void onDispose(std::function<void()> fn);
  // False once the provider was rebuilt or the container destroyed.
  bool isCurrent() const;

 private:
  friend class detail::ElementBase;
  Ref(ProviderContainer* container, std::weak_ptr<detail::ElementBase> element, uint64_t generation)
      : container_(container), element_(std::move(element)), generation_(generation) {}
  std::shared_ptr<detail::ElementBase> lockElement() const;

  ProviderContainer* container_;
  std::weak_ptr<detail::ElementBase> element_;
  uint64_t generation_;
};

// Handle of one listen; copies share it. The listen also ends when its owner is destroyed.
class ProviderSubscription {
 public:
  ProviderSubscription() = default;
  explicit ProviderSubscription(std::weak_ptr<detail::ListenerRecordBase> record) : record_(std::move(record)) {}
  void cancel();
  bool isActive() const;

 private:
  std::weak_ptr<detail::ListenerRecordBase> record_;
};

class ProviderContainer {
 public:
  explicit ProviderContainer(std::vector<Override> overrides = {});
  ~ProviderContainer();
  ProviderContainer(const ProviderContainer&) = delete;
  ProviderContainer& operator=(const ProviderContainer&) = delete;

  // The provider's state, creating the provider on first use. A plain or state provider whose
  // create function failed raises that error here.
  template <typename P>
  typename P::State read(const P& provider) {
    return element(provider).read();
  }

  // Whether the provider has been created in this container.
  bool exists(const ProviderBase& provider) const { return elements_.count(&provider) != 0; }

  // Builds the provider afresh (a stream provider cancels its stream and subscribes anew, a
  // future provider computes again) and then rebuilds its dependants. Given a family, every
  // member created so far. A provider not created yet stays uncreated. Like setState, it must
  // not be called from inside a create function (ProviderError).
  void invalidate(const ProviderBase& provider);

  template <typename T>
  void setState(const StateProvider<T>& provider, T value) {
    checkNotBuilding(provider);
    auto& e = element(provider);
    if (e.assign(std::move(value))) {
      markChanged(&e);
      flush();
    }
  }
  template <typename T, typename F>
  void updateState(const StateProvider<T>& provider, F&& update) {
    T current = read(provider);
    setState(provider, static_cast<T>(std::forward<F>(update)(std::move(current))));
  }

  // Calls back with each new state of the provider (creating it if needed) until the returned
  // handle is cancelled, the owner (when given) is destroyed, or the container goes away.
  template <typename P>
  ProviderSubscription listen(const P& provider, QObject* owner, std::function<void(const typename P::State&)> callback,
                              bool fireImmediately = false);

 private:
  friend class Ref;
  friend class detail::ElementBase;

  template <typename P>
  typename P::Element& element(const P& provider);
  template <typename P>
  typename P::Create resolveCreate(const P& provider) const;
  const Override* findOverride(const ProviderBase* target) const;

  detail::ElementBase* existing(const ProviderBase* provider);
  void mount(const std::shared_ptr<detail::ElementBase>& element);
  void ensureNotBuilding(detail::ElementBase* element) const;
  void addDependency(detail::ElementBase* from, detail::ElementBase* to);
  void raiseDepth(detail::ElementBase* element, int depth);
  void markChanged(detail::ElementBase* element);
  void markDirty(detail::ElementBase* element);
  void rebuildDirty(detail::ElementBase* element);
  void elementChanged(detail::ElementBase* element);
  void flush();
  detail::ElementBase* takeNextDirty();
  void checkUsable() const;
  void checkNotBuilding(const ProviderBase& target) const;

  std::map<const ProviderBase*, Override> overrides_;
  std::unordered_map<const ProviderBase*, std::shared_ptr<detail::ElementBase>> elements_;
  std::vector<detail::ElementBase*> buildStack_;
  std::vector<detail::ElementBase*> dirtyQueue_;
  std::vector<detail::ElementBase*> pendingNotify_;
  bool flushing_ = false;
  bool disposed_ = false;
};

// The container of the running app: the one installed by ScopedAppContainer / setAppContainer,
// else one made on first use that lives until the process ends.
ProviderContainer& appContainer();
// Installs container as the app container (nullptr goes back to the default one).
void setAppContainer(ProviderContainer* container);

// Installs a container for a scope (a test), restoring the previous one afterwards.
class ScopedAppContainer {
 public:
  explicit ScopedAppContainer(ProviderContainer& container);
  ~ScopedAppContainer();
  ScopedAppContainer(const ScopedAppContainer&) = delete;
  ScopedAppContainer& operator=(const ScopedAppContainer&) = delete;

 private:
  ProviderContainer* previous_;
};

// ---- implementation ------------------------------------------------------------------------

namespace detail {

// Whether two values can be compared to skip needless rebuilds. std::vector and friends declare
// operator== for any element type, so the element types are checked one by one.
template <typename T>
struct Comparable : std::bool_constant<std::equality_comparable<T>> {};
template <typename T, typename A>
struct Comparable<std::vector<T, A>> : Comparable<T> {};
template <typename T>
struct Comparable<std::optional<T>> : Comparable<T> {};
template <typename A, typename B>
struct Comparable<std::pair<A, B>> : std::bool_constant<Comparable<A>::value && Comparable<B>::value> {};
template <typename K, typename V, typename C, typename A>
struct Comparable<std::map<K, V, C, A>> : std::bool_constant<Comparable<K>::value && Comparable<V>::value> {};

template <typename T>
bool sameValue(const T& a, const T& b) {
  if constexpr (Comparable<T>::value) {
    return a == b;
  } else {
    return false;
  }
}

void warnListenerFailure(const ProviderBase* provider, std::exception_ptr error);

template <typename S>
void ElementBase::notifyAll(const S& state) {
  const auto snapshot = listeners;  // a callback may cancel itself or others
  for (const auto& l : snapshot) {
    if (!l->live()) continue;
    try {
      static_cast<ListenerRecord<S>&>(*l).callback(state);
    } catch (...) {
      // One faulty screen must not stop the others from hearing about the change.
      warnListenerFailure(provider_, std::current_exception());
    }
  }
}

// Plain and state providers.
template <typename T>
class ValueElement final : public ElementBase {
 public:
  using Create = std::function<T(Ref&)>;
  ValueElement(ProviderContainer* container, const ProviderBase* provider, Create create)
      : ElementBase(container, provider), create_(std::move(create)) {}

  T read() const {
    if (error_) std::rethrow_exception(error_);
    return *value_;
  }
  bool assign(T value) {
    if (value_ && !error_ && sameValue(*value_, value)) return false;
    value_.emplace(std::move(value));
    error_ = nullptr;
    return true;
  }

 protected:
  bool performBuild(Ref& ref, bool first) override {
    try {
      T value = create_(ref);
      const bool changed = first || !value_ || error_ || !sameValue(*value_, value);
      value_.emplace(std::move(value));
      error_ = nullptr;
      return changed;
    } catch (...) {
      value_.reset();
      error_ = std::current_exception();
      return true;
    }
  }
  void notifyListeners() override {
    if (!value_ || error_) return;
    const T copy = *value_;
    notifyAll(copy);
  }

 private:
  Create create_;
  std::optional<T> value_;
  std::exception_ptr error_;
};

template <typename T>
class AsyncElement : public ElementBase {
 public:
  using ElementBase::ElementBase;
  AsyncValue<T> read() const { return state_; }

 protected:
  void deliver(uint64_t forGeneration, AsyncValue<T> next) {
    if (forGeneration != generation || disposed) return;  // a late event of a replaced build
    state_ = std::move(next);
    changedOutsideBuild();
  }
  void notifyListeners() override {
    const AsyncValue<T> copy = state_;
    notifyAll(copy);
  }
  AsyncValue<T> state_;
};

template <typename T>
class StreamElement final : public AsyncElement<T> {
 public:
  using Create = std::function<Stream<T>(Ref&)>;
  StreamElement(ProviderContainer* container, const ProviderBase* provider, Create create)
      : AsyncElement<T>(container, provider), create_(std::move(create)) {}

 protected:
  bool performBuild(Ref& ref, bool first) override {
    this->state_ = first || !this->keepingValue() ? AsyncValue<T>::loading() : this->state_.asReloading();
    Stream<T> stream;
    try {
      stream = create_(ref);
    } catch (...) {
      this->state_ = this->state_.withError(std::current_exception());
      return true;
    }
    std::weak_ptr<StreamElement> weak = std::static_pointer_cast<StreamElement>(this->shared_from_this());
    const uint64_t gen = this->generation;
    subscription_ = stream.listen(
        [weak, gen](const T& value) {
          if (auto e = weak.lock()) e->deliver(gen, AsyncValue<T>::data(value));
        },
        [weak, gen](std::exception_ptr error) {
          if (auto e = weak.lock()) e->deliver(gen, e->state_.withError(error));
        });
    return true;
  }
  void stopWork() override {
    subscription_.cancel();
    subscription_ = Subscription();
  }

 private:
  Create create_;
  Subscription subscription_;
};

template <typename T>
class FutureElement final : public AsyncElement<T> {
 public:
  using Create = std::function<QCoro::Task<T>(Ref&)>;
  FutureElement(ProviderContainer* container, const ProviderBase* provider, Create create)
      : AsyncElement<T>(container, provider), create_(std::move(create)) {}

  void complete(uint64_t forGeneration, std::optional<T> value, std::exception_ptr error) {
    if (value) {
      this->deliver(forGeneration, AsyncValue<T>::data(std::move(*value)));
    } else {
      this->deliver(forGeneration, this->state_.withError(error));
    }
  }

 protected:
  bool performBuild(Ref& ref, bool first) override {
    this->state_ = first || !this->keepingValue() ? AsyncValue<T>::loading() : this->state_.asReloading();
    std::weak_ptr<FutureElement> weak = std::static_pointer_cast<FutureElement>(this->shared_from_this());
    try {
      // A task that finishes without suspending lands here while still building; that is
      // fine, the build reports the change itself.
      runFuture<T>(create_(ref), weak, this->generation, this->ref);
    } catch (...) {
      this->state_ = this->state_.withError(std::current_exception());
    }
    return true;
  }

 private:
  Create create_;
};

// Awaits a future provider's task; keepRef keeps the Ref alive for a coroutine that took it by
// reference. Invalidation cannot stop the task, so its late result is dropped by generation.
template <typename T>
QCoro::Task<> runFuture(QCoro::Task<T> task, std::weak_ptr<FutureElement<T>> element, uint64_t generation,
                        std::shared_ptr<Ref> keepRef) {
  std::optional<T> value;
  std::exception_ptr error;
  try {
    T result = co_await std::move(task);
    value.emplace(std::move(result));
  } catch (...) {
    error = std::current_exception();
  }
  keepRef.reset();
  if (auto e = element.lock()) e->complete(generation, std::move(value), error);
}

}  // namespace detail

template <typename P>
typename P::Create ProviderContainer::resolveCreate(const P& provider) const {
  if (const Override* o = findOverride(&provider)) return *static_cast<const typename P::Create*>(o->create.get());
  if (provider.family()) {
    if (const Override* o = findOverride(provider.family())) {
      auto familyCreate = *static_cast<const typename P::FamilyCreate*>(o->create.get());
      QString key = provider.key();
      return [familyCreate, key](Ref& ref) { return familyCreate(ref, key); };
    }
  }
  return provider.create();
}

template <typename P>
typename P::Element& ProviderContainer::element(const P& provider) {
  checkUsable();
  if (detail::ElementBase* e = existing(&provider)) return static_cast<typename P::Element&>(*e);
  auto created = std::make_shared<typename P::Element>(this, &provider, resolveCreate(provider));
  mount(created);
  return *created;
}

template <typename P>
ProviderSubscription ProviderContainer::listen(const P& provider, QObject* owner,
                                               std::function<void(const typename P::State&)> callback,
                                               bool fireImmediately) {
  auto& e = element(provider);
  auto record = std::make_shared<detail::ListenerRecord<typename P::State>>();
  record->callback = std::move(callback);
  record->element = e.weak_from_this();
  if (owner) {
    record->hasOwner = true;
    record->owner = owner;
    std::weak_ptr<detail::ListenerRecordBase> weak = record;
    record->ownerConnection = QObject::connect(owner, &QObject::destroyed, [weak] {
      if (auto r = weak.lock()) r->cancel();
    });
  }
  e.listeners.push_back(record);
  if (fireImmediately) {
    // Plain providers that failed have nothing to hand over; the error shows on read.
    try {
      auto state = e.read();
      if (record->live()) record->callback(state);
    } catch (...) {
      detail::warnListenerFailure(&provider, std::current_exception());
    }
  }
  return ProviderSubscription(record);
}

template <typename P>
typename P::State Ref::watch(const P& provider) {
  auto self = lockElement();
  if (self->generation != generation_)
    throw ProviderError(QStringLiteral("%1 was rebuilt; its old build can no longer watch %2.")
                            .arg(self->provider()->name(), provider.name()));
  auto& target = container_->element(provider);
  container_->addDependency(self.get(), &target);
  return target.read();
}

template <typename P>
typename P::State Ref::read(const P& provider) {
  lockElement();
  return container_->element(provider).read();
}

}  // namespace zel::state
