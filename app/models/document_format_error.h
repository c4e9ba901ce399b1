#pragma once
// Raised by the two document reads that refuse a malformed value instead of defaulting it:
// a profile whose "role" is not text, and an answer key whose "correct" is not a list. Both
// guard decisions (who is an administrator, what counts as correct) that must not rest on a guess.
#include <QString>
#include <stdexcept>

namespace zel::app {

class DocumentFormatError : public std::runtime_error {
 public:
  explicit DocumentFormatError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

}  // namespace zel::app
