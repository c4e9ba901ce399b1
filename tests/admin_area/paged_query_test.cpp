// Paging through every document of a query, through the real plug-in and store.
#include <QSet>

#include "admin_fixture.h"
#include "app/services/paged_query.h"
#include "app/widgets/admin/paged_list.h"
#include "platform/cloud/firestore.h"
#include "support/test_support.h"

namespace zel::test {
namespace {

using app::PagedQuery;

class PagedQueryTest : public AdminFixture {
 protected:
  void seedExams(int count) {
    Docs docs;
    for (int i = 0; i < count; ++i)
      docs.push_back({QStringLiteral("exams/e%1").arg(i, 4, 10, QLatin1Char('0')),
                      examDoc(QStringLiteral("Exam %1").arg(i), i, {{"folder", i % 3 ? "Class 10" : "NDA"}})});
    seedAll(docs);
  }
  // The newest-first walks below expect e0229 before e0000, so true here sorts createdAt from
  // newest to oldest.
  static cloud::Query newestExams() { return cloud::Firestore().collection("exams").orderBy("createdAt", true); }
  static QStringList ids(const std::vector<cloud::DocumentSnapshot>& docs) {
    QStringList out;
    for (const auto& d : docs) out << d.id();
    return out;
  }
};

TEST_F(PagedQueryTest, WalksEveryDocumentNewestFirstInPages) {
  seedExams(230);
  PagedQuery walk(newestExams(), 100);
  QStringList all;
  std::vector<int> sizes;
  while (!walk.atEnd()) {
    const auto page = await(walk.next());
    sizes.push_back(int(page.size()));
    all << ids(page);
  }
  // 230 documents in pages of 100 give two full pages and a last one of 30, after which atEnd
  // holds.
  EXPECT_EQ(sizes, (std::vector<int>{100, 100, 30}));
  ASSERT_EQ(all.size(), 230);
  EXPECT_EQ(all.front(), QStringLiteral("e0229"));
  EXPECT_EQ(all.back(), QStringLiteral("e0000"));
  // The set size matches the list size only when no id came twice.
  EXPECT_EQ(QSet<QString>(all.begin(), all.end()).size(), 230);
}

TEST_F(PagedQueryTest, AMatchedWalkSearchesTheWholeStoreNotALoadedPage) {
  seedExams(900);
  // Titles ending in 7 that are filed under NDA: spread over the whole collection.
  PagedQuery search(newestExams(), 20, [](const cloud::DocumentSnapshot& d) {
    // Only NDA exams whose title ends in 7 match, so the matches are spread thinly over the whole
    // collection rather than sitting in one page.
    return d["title"].toString().endsWith(QLatin1Char('7')) && d["folder"].toString() == QLatin1String("NDA");
  }, 200);
  const auto all = await(search.rest());
  QStringList expected;
  for (int i = 899; i >= 0; --i)
    if (i % 10 == 7 && i % 3 == 0) expected << QStringLiteral("e%1").arg(i, 4, 10, QLatin1Char('0'));
  EXPECT_EQ(ids(all), expected);
  // All 900 documents must be read to find the matches, so scanned equals the size of the
  // collection.
  EXPECT_EQ(search.scanned(), 900);
}

TEST_F(PagedQueryTest, ADeletedCursorDocumentNeitherLosesNorRepeatsDocuments) {
  seedExams(60);
  struct Case {
    const char* name;
    // Index 19 is the last document of the first page of 20, the one the next page continues
    // after.
    std::vector<int> removedAfterFirstPage;  // by index counted from the newest
  };
  const Case cases[] = {
      {"the cursor itself", {19}},
      {"the cursor and the rows before it", {19, 18, 17}},
      {"the whole first page", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PagedQuery walk(newestExams(), 20);
    QStringList seen = ids(await(walk.next()));
    ASSERT_EQ(seen.size(), 20);
    // The removed documents were already read with the first page. The later pages must still
    // deliver the remaining 40, each exactly once.
    for (int i : c.removedAfterFirstPage) remove(QStringLiteral("exams/") + seen[i]);
    while (!walk.atEnd()) seen << ids(await(walk.next()));
    EXPECT_EQ(seen.size(), 60) << "each of the 60 exactly once";
    EXPECT_EQ(QSet<QString>(seen.begin(), seen.end()).size(), 60);
    // The 60 exams are written again, so every case starts from the same full collection.
    seedExams(60);  // back for the next case
  }
}

TEST_F(PagedQueryTest, AFailedPageKeepsThePlaceAndTheLoaderOffersRetry) {
  seedExams(30);
  app::PagedListFooter footer;
  app::PagedLoader loader(&footer);
  QStringList rows;
  // The first flag tells the handler to clear its rows before appending, so a fresh start never
  // keeps rows from an earlier walk.
  loader.setOnPage([&](const auto& docs, bool first) {
    if (first) rows.clear();
    rows << ids(docs);
  });
  loader.setEndText([](int n) { return QStringLiteral("All %1 exams are shown.").arg(n); });
  loader.start(PagedQuery(newestExams(), 20));
  ASSERT_TRUE(runUntil([&] { return rows.size() == 20 && !loader.isLoading(); }));
  // 20 of 30 shown leaves the footer offering more.
  EXPECT_EQ(footer.state(), app::PagedListFooter::State::more);

  backend->failReads = true;
  emit footer.loadMore();
  ASSERT_TRUE(runUntil([&] { return footer.state() == app::PagedListFooter::State::failed; }));
  // A failed read puts the footer in the failed state but keeps the 20 rows already shown.
  EXPECT_EQ(rows.size(), 20) << "the rows shown stay";

  backend->failReads = false;
  emit footer.loadMore();
  ASSERT_TRUE(runUntil([&] { return footer.state() == app::PagedListFooter::State::end; }));
  // The retry continues after the 20 rows already shown, so it adds only the last 10 without
  // repeating any.
  EXPECT_EQ(rows.size(), 30);
  EXPECT_EQ(QSet<QString>(rows.begin(), rows.end()).size(), 30);
  // The end text gets the total count of rows shown, here 30.
  EXPECT_EQ(footer.text(), QStringLiteral("All 30 exams are shown."));
}

}  // namespace
}  // namespace zel::test
