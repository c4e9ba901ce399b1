/*
 * Keeps one replaceable factory each for the student and admin homes in function-local statics,
 * which are created on first use whatever the order of static initialisation. The make functions
 * call the factory when one is set and otherwise build an AreaPlaceholder for that area.
 */
#include "app/screens/auth/home_routes.h"

#include "app/screens/auth/area_placeholder.h"

namespace zel::app {

namespace {
HomeFactory& studentFactory() {
  static HomeFactory f;
  return f;
}
HomeFactory& adminFactory() {
  static HomeFactory f;
  return f;
}
}  // namespace

void setStudentHomeFactory(HomeFactory factory) { studentFactory() = std::move(factory); }
void setAdminHomeFactory(HomeFactory factory) { adminFactory() = std::move(factory); }

QWidget* makeStudentHome(QWidget* parent) {
  if (studentFactory()) return studentFactory()(parent);
  return new AreaPlaceholder(AreaPlaceholder::Area::student, parent);
}

QWidget* makeAdminHome(QWidget* parent) {
  if (adminFactory()) return adminFactory()(parent);
  return new AreaPlaceholder(AreaPlaceholder::Area::admin, parent);
}

}  // namespace zel::app
