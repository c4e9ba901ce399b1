/*
 * Checks the document-path rules: how paths are validated segment by segment, how a path splits
 * into parent and id, and the shape and spread of generated ids. Each path is run through both the
 * document check and the collection check, so a single table pins down which of the two accepts
 * it.
 */
#include <gtest/gtest.h>

#include <QSet>

#include "docstore_fixture.h"
#include "platform/docstore/paths.h"

namespace zel::docstore::test {
namespace {

// Expected result of each check for one path, where false means the check throws with code
// "invalid-argument".
struct PathCase {
  bool validDocument;
  bool validCollection;
};

TEST(DocstorePaths, DocumentAndCollectionPathsAreCheckedSegmentBySegment) {
  // One byte over the limit, beside maxId at exactly the limit, so the boundary is tested from
  // both sides.
  const QString longId(kMaxIdBytes + 1, QLatin1Char('a'));
  const QString maxId(kMaxIdBytes, QLatin1Char('a'));
  const QString wideId(kMaxIdBytes / 2, QChar(0x00E9));  // 2 UTF-8 bytes each: exactly the limit
  // One more two-byte character pushes the UTF-8 length past the limit while the character count
  // stays under it, so the check has to count bytes.
  const QString tooWideId(kMaxIdBytes / 2 + 1, QChar(0x00E9));
  // An odd number of segments makes a document path and an even number a collection path. Empty,
  // "." and ".." segments, doubled or edge slashes, NUL, and a lone surrogate are refused by both
  // checks. Only the exact id "__id__" is refused; "__x" passes.
  const std::vector<std::pair<QString, PathCase>> cases = {
      {"attempts/E1_U1", {true, false}},
      {"attempts", {false, true}},
      {"exams/E1/questions", {false, true}},
      {"exams/E1/questions/q1", {true, false}},
      {"", {false, false}},
      {".", {false, false}},
      {"..", {false, false}},
      {"attempts/.", {false, false}},
      {"attempts/..", {false, false}},
      {"../x", {false, false}},
      {"a//b", {false, false}},
      {"/attempts", {false, false}},
      {"attempts/", {false, false}},
      {"attempts/__id__", {false, false}},
      {"attempts/__x", {true, false}},
      {QStringLiteral("attempts/a") + QChar(0) + "b", {false, false}},
      {QStringLiteral("attempts/") + QChar(0xD800), {false, false}},  // lone surrogate
      {"attempts/" + maxId, {true, false}},
      {"attempts/" + longId, {false, false}},
      {"attempts/" + wideId, {true, false}},
      {"attempts/" + tooWideId, {false, false}},
  };
  for (const auto& [p, c] : cases) {
    // Only the first 40 characters go into the trace, so the long-id cases stay readable.
    SCOPED_TRACE(p.left(40).toStdString());
    EXPECT_EQ(codeOf([&] { checkDocumentPath(p); }), c.validDocument ? "" : "invalid-argument");
    EXPECT_EQ(codeOf([&] { checkCollectionPath(p); }), c.validCollection ? "" : "invalid-argument");
  }
}

TEST(DocstorePaths, IdsMayNotHoldSlashes) {
  EXPECT_FALSE(isValidId("a/b"));
  EXPECT_TRUE(isValidId("E1_U1"));
  // parentOf drops the last segment, and idOf keeps only that segment.
  EXPECT_EQ(parentOf("exams/E1/questions/q1"), "exams/E1/questions");
  EXPECT_EQ(idOf("exams/E1/questions/q1"), "q1");
}

TEST(DocstorePaths, GeneratedIdsAreTwentyAlphanumericsAndDistinct) {
  QSet<QString> seen;
  QSet<QChar> chars;
  // 2000 ids of 20 characters each give the 40,000 draws the last check relies on.
  for (int i = 0; i < 2000; ++i) {
    const QString id = generateId();
    ASSERT_EQ(id.size(), 20);
    for (QChar c : id) {
      ASSERT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << id.toStdString();
      chars.insert(c);
    }
    ASSERT_TRUE(isValidId(id));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000);
  EXPECT_EQ(chars.size(), 62);  // 40,000 draws reach every letter and digit
}

}  // namespace
}  // namespace zel::docstore::test
