/*
 * Reads an order document into OrderModel with the tolerant readers, defaulting the status to
 * pending.
 */
#include "app/models/order_model.h"

#include "app/models/value_readers.h"

namespace zel::app {

using namespace readers;

OrderModel OrderModel::fromDoc(const QString& id, const Value::Map& data) {
  auto f = [&](const char* key) -> const Value& { return fieldOf(data, key); };
  OrderModel o;
  o.id = id;
  o.examId = _asText(f("examId"));
  o.studentName = _asText(f("studentName"));
  o.examTitle = _asText(f("examTitle"));
  o.amountInr = _asInt(f("amountInr"), 0);
  o.utr = _asText(f("utr"));
  o.status = textOr(f("status"), QString::fromLatin1(OrderStatus::pending));
  o.createdAt = _asDate(f("createdAt"));
  o.verifiedAt = _asDate(f("verifiedAt"));
  o.note = optionalText(f("note"));
  // The mark is true; a text (the granting administrator) marks a grant as well.
  const Value& granted = f("grantedBy");
  // An empty text counts as no grant, as does anything other than a non-empty text or true; such
  // an order can still be a grant through its utr.
  o.grantedBy = granted.isString() ? !granted.toString().isEmpty() : flagOr(granted, false);
  return o;
}

}  // namespace zel::app
