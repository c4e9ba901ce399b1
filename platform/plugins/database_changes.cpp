/*
 * Computes the document one write leaves behind, resolving write sentinels (server time, array
 * union, increment, field delete) against the prior state, and tracks the top-level keys that hold
 * the commit's server time. applyWrite dispatches on the write kind through mergeInto and resolve;
 * noteServerTimeFields does only the key tracking.
 */
#include "platform/plugins/database_changes.h"

#include "platform/docstore/mutate.h"

namespace zel::plugins {

namespace {

// A value as it is stored: sentinels resolved against what was there before.
Value resolve(const Value& v, const Value& existing, Timestamp commitTime) {
  switch (v.type()) {
    case Value::Type::ServerTimestamp: return Value(commitTime);
    case Value::Type::ArrayUnion: return docstore::mutate::unionOf(&existing, v, commitTime);
    case Value::Type::Increment: return docstore::mutate::incremented(&existing, v);
    // A map value is rebuilt with its nested sentinels resolved against nothing: Delete entries
    // are dropped, and an increment or array union starts from a null value.
    case Value::Type::Map: {
      Value::Map out;
      for (const auto& [k, e] : v.toMap()) {
        if (e.type() == Value::Type::Delete) continue;
        out[k] = resolve(e, Value(), commitTime);
      }
      return Value(std::move(out));
    }
    default: return v;
  }
}

void mergeInto(Value::Map& target, const Value::Map& data, Timestamp commitTime) {
  for (const auto& [k, v] : data) {
    if (v.type() == Value::Type::Delete) {
      target.erase(k);
      continue;
    }
    auto it = target.find(k);
    const Value existing = it == target.end() ? Value() : it->second;
    // Maps on both sides merge key by key; otherwise the written value replaces the old one.
    // Merging {a:{x:1}} into {a:{y:2}} gives {a:{y:2,x:1}}, but into {a:5} gives {a:{x:1}}.
    if (v.isMap() && existing.isMap()) {
      Value::Map nested = existing.toMap();
      mergeInto(nested, v.toMap(), commitTime);
      target[k] = Value(std::move(nested));
    } else {
      target[k] = resolve(v, existing, commitTime);
    }
  }
}

// Every key the write names is revisited: one written with anything but server time, a Delete
// included, loses its mark.
void noteServerTime(const Value::Map& data, std::set<QString>& fields) {
  for (const auto& [k, v] : data) {
    if (v.type() == Value::Type::ServerTimestamp) {
      fields.insert(k);
    } else {
      fields.erase(k);
    }
  }
}

}  // namespace

void noteServerTimeFields(const WriteSpec& w, std::set<QString>& fields) {
  switch (w.op) {
    case WriteOp::Verify: return;
    // Delete leaves no fields; Set clears the marks before noting its own keys, since it replaces
    // the whole document.
    case WriteOp::Delete: fields.clear(); return;
    case WriteOp::Set: fields.clear(); break;
    case WriteOp::Merge:
    case WriteOp::Update: break;
  }
  noteServerTime(w.data, fields);
}

std::optional<Value::Map> applyWrite(const std::optional<Value::Map>& before, const WriteSpec& w,
                                     Timestamp commitTime, std::set<QString>& serverTimeFields) {
  switch (w.op) {
    case WriteOp::Verify: return before;
    case WriteOp::Delete: serverTimeFields.clear(); return std::nullopt;
    case WriteOp::Set: {
      serverTimeFields.clear();
      noteServerTime(w.data, serverTimeFields);
      return resolve(Value(w.data), Value(), commitTime).toMap();
    }
    case WriteOp::Merge: {
      Value::Map out = before ? *before : Value::Map{};
      mergeInto(out, w.data, commitTime);
      noteServerTime(w.data, serverTimeFields);
      return out;
    }
    case WriteOp::Update: {
      // Only top-level keys are replaced here, with no nested merge as Merge does; untouched keys
      // keep their old values.
      if (!before) throw CloudException(QStringLiteral("not-found"), QStringLiteral("No document to update: %1").arg(w.path));
      Value::Map out = *before;
      for (const auto& [k, v] : w.data) {
        if (v.type() == Value::Type::Delete) {
          out.erase(k);
          continue;
        }
        auto it = out.find(k);
        out[k] = resolve(v, it == out.end() ? Value() : it->second, commitTime);
      }
      noteServerTime(w.data, serverTimeFields);
      return out;
    }
  }
  return before;
}

}  // namespace zel::plugins
