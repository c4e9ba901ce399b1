#pragma once
// A document value: what one field of a stored document can hold, plus the three write-only
// sentinels a write may carry (server time, array union, field deletion).
//
// Values are immutable and cheap to copy: lists and maps share their contents.
#include <QString>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <vector>

namespace zel {

// Seconds and nanoseconds since the Unix epoch (nanos in [0, 1e9)).
struct Timestamp {
  int64_t seconds = 0;
  int32_t nanos = 0;

  static Timestamp fromMillis(int64_t ms);
  static Timestamp fromMicros(int64_t us);
  int64_t toMillis() const;
  int64_t toMicros() const;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

class Value {
 public:
  enum class Type : uint8_t {
    Null,
    Bool,
    Int,
    Double,
    String,
    Timestamp,
    List,
    Map,
    // Write sentinels: never stored, never read back.
    ServerTimestamp,
    ArrayUnion,
    Delete,
    // Adds its integer to the stored integer (absent counts as 0) inside the commit: a counter
    // many writers raise at once without each reading it first.
    Increment,
  };
  using List = std::vector<Value>;
  using Map = std::map<QString, Value>;  // keys ordered by UTF-16 code units

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b);
  Value(int i) : Value(int64_t(i)) {}
  Value(int64_t i);
  Value(long long i) : Value(int64_t(i)) {}
  Value(double d);
  Value(const QString& s);
  Value(const char* utf8) : Value(QString::fromUtf8(utf8)) {}
  Value(Timestamp t);
  Value(List list);
  Value(Map map);

  static Value serverTimestamp();
  static Value arrayUnion(List elements);
  static Value deleteField();
  static Value increment(int64_t by);
  // For Increment: what it adds.
  int64_t incrementBy() const { return type_ == Type::Increment ? u_.i : 0; }

  Type type() const { return type_; }
  bool isNull() const { return type_ == Type::Null; }
  bool isBool() const { return type_ == Type::Bool; }
  bool isInt() const { return type_ == Type::Int; }
  bool isDouble() const { return type_ == Type::Double; }
  bool isNumber() const { return type_ == Type::Int || type_ == Type::Double; }
  bool isString() const { return type_ == Type::String; }
  bool isTimestamp() const { return type_ == Type::Timestamp; }
  bool isList() const { return type_ == Type::List; }
  bool isMap() const { return type_ == Type::Map; }
  bool isSentinel() const { return type_ >= Type::ServerTimestamp; }

  // Accessors return the stored value when the type matches, else a neutral default.
  bool toBool() const { return type_ == Type::Bool && u_.b; }
  int64_t toInt() const { return type_ == Type::Int ? u_.i : 0; }
  double toDouble() const { return type_ == Type::Double ? u_.d : 0.0; }
  // Either number kind as a double (an integer converts).
  double toNumber() const;
  const QString& toString() const;
  Timestamp toTimestamp() const { return type_ == Type::Timestamp ? u_.t : Timestamp{}; }
  // For List and ArrayUnion: the elements.
  const List& toList() const;
  const Map& toMap() const;

  // Map access: the value under key, or null when absent or not a map.
  const Value& operator[](const QString& key) const;
  const Value& operator[](const char* key) const { return (*this)[QString::fromUtf8(key)]; }
  bool contains(const QString& key) const;

  // Document-database equality: 5 == 5.0; NaN equals NaN; lists by element, maps by entry.
  friend bool operator==(const Value& a, const Value& b);
  // Exact identity: also tells 5 from 5.0, -0.0 from 0.0 and NaN payloads apart.
  bool identical(const Value& other) const;

  // Total order across types for sorting, as a document database orders them:
  // null < flags < numbers (NaN first) < timestamps < texts < lists < maps < sentinels.
  // Consistent with operator==.
  static int compare(const Value& a, const Value& b);
  friend bool operator<(const Value& a, const Value& b) { return compare(a, b) < 0; }

  // For lists, array unions and maps: the address of the contents this value shares with its
  // copies (nullptr for other values). Two values with the same address hold the same
  // contents, for as long as either is alive.
  const void* sharedContents() const {
    return type_ == Type::List || type_ == Type::Map || type_ == Type::ArrayUnion ? compound_.get() : nullptr;
  }

  // Readable form for diagnostics and test failures (not a storage format).
  QString debugString() const;

 private:
  // Documents hold thousands of values, so a value stays small: one scalar slot, the text, and
  // one shared pointer to the list or map.
  Type type_ = Type::Null;
  union Scalar {
    bool b;
    int64_t i;
    double d;
    Timestamp t;
    Scalar() : t{} {}
  } u_;
  QString s_;
  std::shared_ptr<const void> compound_;  // List (for List and ArrayUnion) or Map
};

void PrintTo(const Value& v, std::ostream* os);  // GoogleTest printing

}  // namespace zel
