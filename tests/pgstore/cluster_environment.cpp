// The binary's PostgreSQL cluster goes when its tests end.
#include <gtest/gtest.h>

#include "pg_cluster.h"

namespace {

class ClusterEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { zel::test::PgCluster::shutdownShared(); }
};

[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new ClusterEnvironment);

}  // namespace
