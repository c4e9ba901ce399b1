#pragma once
// The binary's PostgreSQL cluster for a test, or the test ends there: skipped where PostgreSQL's
// server programs are not installed, failed where they are but the cluster cannot start (CI
// installs PostgreSQL, so a test there must not pass by skipping). Used in a test's body or its
// fixture's SetUp, since it returns from the function it stands in.
#include <gtest/gtest.h>

#include <QString>

#include "tests/pgstore/pg_cluster.h"

#define ZEL_REQUIRE_PG_CLUSTER(cluster)                                           \
  do {                                                                           \
    QString zelWhyNoCluster;                                                     \
    bool zelPostgresInstalled = false;                                           \
    (cluster) = ::zel::test::PgCluster::shared(&zelWhyNoCluster, &zelPostgresInstalled); \
    if (!(cluster) && zelPostgresInstalled) FAIL() << zelWhyNoCluster.toStdString();     \
    if (!(cluster)) GTEST_SKIP() << zelWhyNoCluster.toStdString();              \
  } while (false)
