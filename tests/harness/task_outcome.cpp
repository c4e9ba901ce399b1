/*
 * Turns a task's outcome into text, also naming any other std::exception by what().
 */
#include "task_outcome.h"

namespace zel::test {

std::string sentenceOf(QCoro::Task<> task) {
  try {
    return refusalOf(std::move(task)).toStdString();
  } catch (const std::exception& e) {
    return std::string("<other: ") + e.what() + ">";
  }
}

}  // namespace zel::test
