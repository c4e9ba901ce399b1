#pragma once
// The homes the gate routes signed-in users to. The student and admin areas register their
// own pages here when they start up; until then the gate shows placeholders that name the
// area, so the gate never needs to know those areas' headers.
#include <QWidget>
#include <functional>

namespace zel::app {

// A factory builds the home as a child of `parent`, where it stays: built in place, its
// widgets take their style once rather than again when moved there.
using HomeFactory = std::function<QWidget*(QWidget* parent)>;

// Replaces the factory of the student home (StudentShell) / the admin home (AdminHome);
// an empty function restores the placeholder.
void setStudentHomeFactory(HomeFactory factory);
void setAdminHomeFactory(HomeFactory factory);

QWidget* makeStudentHome(QWidget* parent = nullptr);
QWidget* makeAdminHome(QWidget* parent = nullptr);

}  // namespace zel::app
