#pragma once
// Document and collection paths, and generated document ids.
//
// A collection path has an odd number of segments ("attempts", "exams/E1/questions"), a
// document path an even number ("attempts/A1", "users/U1/sessions/S1"). Every segment is a
// valid id: not empty, not "." or "..", without "/", without NUL, not of the reserved form
// "__…__", valid UTF-16, and at most kMaxIdBytes bytes in UTF-8.
#include <QString>
#include <QStringList>

namespace zel::docstore {

inline constexpr int kMaxIdBytes = 1500;
inline constexpr int kMaxPathSegments = 100;
inline constexpr int kGeneratedIdLength = 20;

// True when `id` may name a document or a collection.
bool isValidId(const QString& id);
bool isValidSegment(QStringView id);

// Splits and checks a path; throw CloudException("invalid-argument") with the reason.
QStringList checkCollectionPath(const QString& path);
QStringList checkDocumentPath(const QString& path);
// The same checks without splitting.
void validateCollectionPath(const QString& path);
void validateDocumentPath(const QString& path);

// The collection path and the id of a document path (checked).
QString parentOf(const QString& documentPath);
QString idOf(const QString& documentPath);

// 20 characters of [A-Za-z0-9], each drawn without bias from the secure random source.
QString generateId();

}  // namespace zel::docstore
