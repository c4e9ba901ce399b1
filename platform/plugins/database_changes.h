#pragma once
// How a write changes a document, computed ahead of the commit so that the access rules can
// judge the state a commit would leave. It follows the store's own semantics: set replaces,
// merge creates or merges (nested maps key by key), update replaces top-level keys of an
// existing document, delete removes; server time is the commit's time, array union appends the
// elements not yet present, field deletion removes a key.
#include <optional>
#include <set>

#include "platform/plugins/database_backend.h"

namespace zel::plugins {

// The state after applying w to before (nullopt = no document). serverTimeFields is updated to
// the top-level keys that now hold the commit's server time. Throws CloudException("not-found")
// for an update of a missing document.
std::optional<Value::Map> applyWrite(const std::optional<Value::Map>& before, const WriteSpec& w,
                                     Timestamp commitTime, std::set<QString>& serverTimeFields);

// Updates serverTimeFields for one more write to the same document: the top-level keys that
// hold the commit's server time afterwards.
void noteServerTimeFields(const WriteSpec& w, std::set<QString>& serverTimeFields);

}  // namespace zel::plugins
