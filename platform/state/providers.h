#pragma once
// The provider kinds. A provider object is only a recipe and an identity: it holds its create
// function and is identified by its address; the values live in a ProviderContainer. Providers
// are meant to be global constants of the app (see provider_container.h for examples), so they
// can be neither copied nor moved — a copy would be a different provider.
#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/base/stream.h"
#include "platform/state/async_value.h"

namespace zel::state {

class Ref;

namespace detail {
template <typename T>
class ValueElement;
template <typename T>
class StreamElement;
template <typename T>
class FutureElement;
}  // namespace detail

class ProviderBase {
 public:
  ProviderBase(const ProviderBase&) = delete;
  ProviderBase& operator=(const ProviderBase&) = delete;

  // For messages (dependency cycles, warnings); family members are named "family(key)".
  const QString& name() const { return name_; }
  // The family this provider belongs to, or null; and its key there.
  const ProviderBase* family() const { return family_; }
  const QString& key() const { return key_; }

 protected:
  ProviderBase(QString name, const char* kind, const ProviderBase* family = nullptr, QString key = {})
      : name_(name.isEmpty() ? QString::fromLatin1(kind) : std::move(name)), family_(family), key_(std::move(key)) {}
  ~ProviderBase() = default;

 private:
  QString name_;
  const ProviderBase* family_;
  QString key_;
};

// Holds one value made by its create function: typically a service instance.
template <typename T>
class Provider : public ProviderBase {
 public:
  using State = T;  // what read/watch return and listeners receive
  using Create = std::function<T(Ref&)>;
  using FamilyCreate = std::function<T(Ref&, const QString&)>;
  using Element = detail::ValueElement<T>;

  explicit Provider(Create create, QString name = {}, const ProviderBase* family = nullptr, QString key = {})
      : ProviderBase(std::move(name), "Provider", family, std::move(key)), create_(std::move(create)) {}
  const Create& create() const { return create_; }

 private:
  Create create_;
};

// Holds a value that screens set (ProviderContainer::setState); the create function, or the
// constant, gives the initial value.
template <typename T>
class StateProvider : public ProviderBase {
 public:
  using State = T;
  using Create = std::function<T(Ref&)>;
  using FamilyCreate = std::function<T(Ref&, const QString&)>;
  using Element = detail::ValueElement<T>;

  explicit StateProvider(T initial, QString name = {})
      : ProviderBase(std::move(name), "StateProvider"), create_([initial](Ref&) { return initial; }) {}
  explicit StateProvider(Create create, QString name = {}, const ProviderBase* family = nullptr, QString key = {})
      : ProviderBase(std::move(name), "StateProvider", family, std::move(key)), create_(std::move(create)) {}
  const Create& create() const { return create_; }

 private:
  Create create_;
};

// Holds the latest event of the stream its create function returns, as an AsyncValue.
template <typename T>
class StreamProvider : public ProviderBase {
 public:
  using State = AsyncValue<T>;
  using Create = std::function<Stream<T>(Ref&)>;
  using FamilyCreate = std::function<Stream<T>(Ref&, const QString&)>;
  using Element = detail::StreamElement<T>;

  explicit StreamProvider(Create create, QString name = {}, const ProviderBase* family = nullptr, QString key = {})
      : ProviderBase(std::move(name), "StreamProvider", family, std::move(key)), create_(std::move(create)) {}
  const Create& create() const { return create_; }

 private:
  Create create_;
};

// Holds the result of one asynchronous computation, as an AsyncValue. T must not be void.
template <typename T>
class FutureProvider : public ProviderBase {
 public:
  using State = AsyncValue<T>;
  using Create = std::function<QCoro::Task<T>(Ref&)>;
  using FamilyCreate = std::function<QCoro::Task<T>(Ref&, const QString&)>;
  using Element = detail::FutureElement<T>;

  explicit FutureProvider(Create create, QString name = {}, const ProviderBase* family = nullptr, QString key = {})
      : ProviderBase(std::move(name), "FutureProvider", family, std::move(key)), create_(std::move(create)) {}
  const Create& create() const { return create_; }

 private:
  Create create_;
};

// One provider of kind P per text key: family(key) always yields the same provider object for
// the same key, so every container keeps one state per key. Members live as long as the family
// (providers are never released).
template <typename P>
class Family : public ProviderBase {
 public:
  using Member = P;
  using Create = typename P::FamilyCreate;

  explicit Family(Create create, QString name = {}) : ProviderBase(std::move(name), "Family"), create_(std::move(create)) {}

  const P& operator()(const QString& key) const {
    std::lock_guard lock(mutex_);
    auto it = members_.find(key);
    if (it == members_.end()) {
      Create create = create_;
      auto member = std::make_unique<P>(
          [create, key](Ref& ref) { return create(ref, key); },
          name() + QLatin1Char('(') + key + QLatin1Char(')'), this, key);
      it = members_.emplace(key, std::move(member)).first;
    }
    return *it->second;
  }
  const Create& create() const { return create_; }

 private:
  Create create_;
  mutable std::mutex mutex_;
  mutable std::map<QString, std::unique_ptr<P>> members_;
};

template <typename T>
using ProviderFamily = Family<Provider<T>>;
template <typename T>
using StreamProviderFamily = Family<StreamProvider<T>>;
template <typename T>
using FutureProviderFamily = Family<FutureProvider<T>>;

// Replaces a provider's (or a whole family's) create function inside one container; tests use
// it to point service providers at their own stores.
struct Override {
  const ProviderBase* target = nullptr;
  std::shared_ptr<const void> create;  // a P::Create of the target's kind
};

template <typename P>
Override overrideWith(const P& provider, typename P::Create create) {
  return Override{&provider, std::make_shared<const typename P::Create>(std::move(create))};
}

// For plain and state providers: the provider holds `value` from the start.
template <typename P>
Override overrideWithValue(const P& provider, typename P::State value) {
  return overrideWith(provider, typename P::Create([value](Ref&) { return value; }));
}

}  // namespace zel::state
