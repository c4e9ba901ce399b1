#include "platform/state/provider_container.h"

#include <QStringList>
#include <algorithm>

namespace zel::state {

namespace {
ProviderContainer* installedContainer = nullptr;
}

namespace detail {

void warnListenerFailure(const ProviderBase* provider, std::exception_ptr error) {
  qWarning().noquote() << "state: a listener of" << (provider ? provider->name() : QStringLiteral("?"))
                       << "failed:" << zel::errorText(error);
}

void ListenerRecordBase::cancel() {
  if (!active) return;
  active = false;
  if (ownerConnection) QObject::disconnect(ownerConnection);
  ownerConnection = {};
  if (auto e = element.lock()) e->removeListener(this);
}

void ElementBase::tearDownBuild() {
  try {
    stopWork();
  } catch (...) {
    // A stream's clean-up that fails must not leave the provider half torn down.
    qWarning().noquote() << "state: stopping" << provider_->name() << "failed:" << zel::errorText(std::current_exception());
  }
  auto pending = std::move(disposers);
  disposers.clear();
  for (auto& fn : pending) {
    try {
      fn();
    } catch (...) {
      qWarning().noquote() << "state: a dispose callback of" << provider_->name()
                           << "failed:" << zel::errorText(std::current_exception());
    }
  }
  for (ElementBase* d : dependencies) d->dependants.erase(this);
  dependencies.clear();
}

bool ElementBase::rebuild() {
  const bool first = generation == 0;
  keepingValue_ = keepValueOnNextBuild;
  keepValueOnNextBuild = false;
  tearDownBuild();
  ++generation;
  ref = std::shared_ptr<Ref>(new Ref(container_, weak_from_this(), generation));
  building = true;
  container_->buildStack_.push_back(this);
  struct Done {
    ElementBase* e;
    ~Done() {
      e->building = false;
      e->dirty = false;
      auto& stack = e->container_->buildStack_;
      if (!stack.empty() && stack.back() == e) stack.pop_back();
    }
  } done{this};
  return performBuild(*ref, first);
}

void ElementBase::dispose() {
  if (disposed) return;
  disposed = true;
  tearDownBuild();
  ++generation;  // every Ref of this element is stale now
  const auto records = std::move(listeners);
  listeners.clear();
  for (const auto& r : records) {
    r->active = false;
    if (r->ownerConnection) QObject::disconnect(r->ownerConnection);
    r->ownerConnection = {};
  }
}

void ElementBase::addDisposer(uint64_t forGeneration, std::function<void()> fn) {
  if (forGeneration != generation || disposed) {
    // That build is already over: clean up at once rather than never.
    fn();
    return;
  }
  disposers.push_back(std::move(fn));
}

void ElementBase::removeListener(const ListenerRecordBase* record) {
  listeners.erase(std::remove_if(listeners.begin(), listeners.end(),
                                 [record](const auto& l) { return l.get() == record; }),
                  listeners.end());
}

void ElementBase::changedOutsideBuild() {
  if (building) return;  // the running build reports the change itself
  container_->elementChanged(this);
}

}  // namespace detail

// ---- Ref -----------------------------------------------------------------------------------

std::shared_ptr<detail::ElementBase> Ref::lockElement() const {
  auto e = element_.lock();
  if (!e || e->disposed) throw ProviderError(QStringLiteral("The provider's container has been destroyed."));
  return e;
}

void Ref::onDispose(std::function<void()> fn) {
  auto e = element_.lock();
  if (!e) {
    fn();
    return;
  }
  e->addDisposer(generation_, std::move(fn));
}

bool Ref::isCurrent() const {
  auto e = element_.lock();
  return e && !e->disposed && e->generation == generation_;
}

// ---- ProviderSubscription --------------------------------------------------------------------

void ProviderSubscription::cancel() {
  if (auto r = record_.lock()) r->cancel();
}

bool ProviderSubscription::isActive() const {
  auto r = record_.lock();
  return r && r->live();
}

// ---- ProviderContainer -----------------------------------------------------------------------

ProviderContainer::ProviderContainer(std::vector<Override> overrides) {
  for (auto& o : overrides) {
    if (o.target) overrides_[o.target] = std::move(o);
  }
}

ProviderContainer::~ProviderContainer() {
  if (installedContainer == this) installedContainer = nullptr;
  disposed_ = true;
  // Copies, since a clean-up may still look an element up.
  std::vector<std::shared_ptr<detail::ElementBase>> all;
  all.reserve(elements_.size());
  for (auto& [p, e] : elements_) all.push_back(e);
  for (auto& e : all) e->dispose();
  elements_.clear();
}

void ProviderContainer::checkUsable() const {
  if (disposed_) throw ProviderError(QStringLiteral("The provider container has been destroyed."));
}

void ProviderContainer::checkNotBuilding(const ProviderBase& target) const {
  // A build that changes other providers would rebuild things half-way through its own
  // evaluation, possibly itself; such changes belong in callbacks, not in create functions.
  if (!buildStack_.empty())
    throw ProviderError(QStringLiteral("%1 cannot be changed while %2 is being built.")
                            .arg(target.name(), buildStack_.back()->provider()->name()));
}

const Override* ProviderContainer::findOverride(const ProviderBase* target) const {
  auto it = overrides_.find(target);
  return it == overrides_.end() ? nullptr : &it->second;
}

detail::ElementBase* ProviderContainer::existing(const ProviderBase* provider) {
  auto it = elements_.find(provider);
  if (it == elements_.end()) return nullptr;
  detail::ElementBase* e = it->second.get();
  ensureNotBuilding(e);
  // A dependant rebuilt early (it started watching e during this flush) must see e's new state.
  if (e->dirty) rebuildDirty(e);
  return e;
}

void ProviderContainer::mount(const std::shared_ptr<detail::ElementBase>& element) {
  elements_.emplace(element->provider(), element);
  element->rebuild();
}

void ProviderContainer::ensureNotBuilding(detail::ElementBase* element) const {
  if (!element->building) return;
  QStringList names;
  auto it = std::find(buildStack_.begin(), buildStack_.end(), element);
  for (; it != buildStack_.end(); ++it) names << (*it)->provider()->name();
  names << element->provider()->name();
  throw ProviderError(QStringLiteral("Dependency cycle between providers: ") + names.join(QStringLiteral(" -> ")));
}

namespace {
// Path of dependencies from `from` to `to`, empty when `to` cannot be reached.
bool findPath(detail::ElementBase* from, detail::ElementBase* to, std::vector<detail::ElementBase*>& path) {
  path.push_back(from);
  if (from == to) return true;
  for (detail::ElementBase* d : from->dependencies) {
    if (findPath(d, to, path)) return true;
  }
  path.pop_back();
  return false;
}
}  // namespace

void ProviderContainer::addDependency(detail::ElementBase* from, detail::ElementBase* to) {
  if (from->dependencies.count(to)) return;
  // A build that started watching later (after an await) could close a loop that the build
  // stack never sees; the graph must stay acyclic for the rebuild order to exist.
  std::vector<detail::ElementBase*> path;
  if (findPath(to, from, path)) {
    QStringList names{from->provider()->name()};
    for (auto* e : path) names << e->provider()->name();
    throw ProviderError(QStringLiteral("Dependency cycle between providers: ") + names.join(QStringLiteral(" -> ")));
  }
  from->dependencies.insert(to);
  to->dependants.insert(from);
  if (from->depth <= to->depth) raiseDepth(from, to->depth + 1);
}

void ProviderContainer::raiseDepth(detail::ElementBase* element, int depth) {
  if (element->depth >= depth) return;
  element->depth = depth;
  for (detail::ElementBase* d : element->dependants) raiseDepth(d, depth + 1);
}

void ProviderContainer::markChanged(detail::ElementBase* element) {
  if (!element->pendingNotify) {
    element->pendingNotify = true;
    pendingNotify_.push_back(element);
  }
  for (detail::ElementBase* d : element->dependants) markDirty(d);
}

void ProviderContainer::markDirty(detail::ElementBase* element) {
  element->dirty = true;
  if (!element->queued) {
    element->queued = true;
    dirtyQueue_.push_back(element);
  }
}

void ProviderContainer::rebuildDirty(detail::ElementBase* element) {
  element->dirty = false;
  if (element->rebuild()) markChanged(element);
}

void ProviderContainer::elementChanged(detail::ElementBase* element) {
  if (disposed_) return;
  markChanged(element);
  flush();
}

void ProviderContainer::invalidate(const ProviderBase& provider) {
  if (disposed_) return;
  checkNotBuilding(provider);
  bool any = false;
  if (auto it = elements_.find(&provider); it != elements_.end()) {
    it->second->keepValueOnNextBuild = true;
    markDirty(it->second.get());
    any = true;
  } else {
    for (auto& [p, e] : elements_) {
      if (p->family() == &provider) {
        e->keepValueOnNextBuild = true;
        markDirty(e.get());
        any = true;
      }
    }
  }
  if (any) flush();
}

detail::ElementBase* ProviderContainer::takeNextDirty() {
  // Lowest depth first: whatever could still dirty an element has a lower depth, so each
  // element is rebuilt once per change, after all of its dependencies. The graph is the app's
  // few dozen providers, so a scan beats keeping a heap in order while depths move.
  while (!dirtyQueue_.empty()) {
    auto best = std::min_element(dirtyQueue_.begin(), dirtyQueue_.end(),
                                 [](const auto* a, const auto* b) { return a->depth < b->depth; });
    detail::ElementBase* e = *best;
    dirtyQueue_.erase(best);
    e->queued = false;
    if (e->dirty) return e;  // else it was already rebuilt on demand
  }
  return nullptr;
}

void ProviderContainer::flush() {
  if (flushing_) return;  // the running flush picks the new work up
  flushing_ = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{flushing_};
  for (;;) {
    while (detail::ElementBase* e = takeNextDirty()) rebuildDirty(e);
    if (pendingNotify_.empty()) break;
    auto batch = std::move(pendingNotify_);
    pendingNotify_.clear();
    std::stable_sort(batch.begin(), batch.end(), [](const auto* a, const auto* b) { return a->depth < b->depth; });
    for (auto* e : batch) e->pendingNotify = false;
    // Listeners may change state again; that is picked up by the next round.
    for (auto* e : batch) {
      if (disposed_) return;
      e->notifyListeners();
    }
  }
}

// ---- the app container ---------------------------------------------------------------------

ProviderContainer& appContainer() {
  if (installedContainer) return *installedContainer;
  // Never destroyed: it lives until the process ends, and tearing it down during static
  // destruction would run stream clean-ups against channels that are already gone.
  static ProviderContainer* const defaultContainer = new ProviderContainer();
  return *defaultContainer;
}

void setAppContainer(ProviderContainer* container) { installedContainer = container; }

ScopedAppContainer::ScopedAppContainer(ProviderContainer& container) : previous_(installedContainer) {
  installedContainer = &container;
}

ScopedAppContainer::~ScopedAppContainer() { installedContainer = previous_; }

}  // namespace zel::state
