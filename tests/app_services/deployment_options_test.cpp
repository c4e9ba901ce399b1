/*
 * Checks that applying a deployment options map fills three process-wide settings: the update
 * sites, the deployment config and the image host settings. The test saves all three current
 * values first and restores them at the end, because each setter replaces shared global state that
 * later tests would otherwise inherit.
 */
#include <gtest/gtest.h>

#include "app/models/app_update_info.h"
#include "app/services/deployment_config.h"
#include "app/services/image_host_settings.h"

namespace zel::app {
namespace {

// Builds the options in the nested shape the applier reads: siteBaseUrl at the top, cloudName and
// a fixed uploadPreset under imageHost, and geoUrl under ipLookup.
Value options(const QString& site, const QString& cloud, const QString& geo) {
  return Value(Value::Map{
      {QStringLiteral("siteBaseUrl"), Value(site)},
      {QStringLiteral("imageHost"),
       Value(Value::Map{{QStringLiteral("cloudName"), Value(cloud)}, {QStringLiteral("uploadPreset"), Value("exam_uploads")}})},
      {QStringLiteral("ipLookup"), Value(Value::Map{{QStringLiteral("geoUrl"), Value(geo)}})},
  });
}

TEST(DeploymentOptions, FillTheAppSettingsAndKeepDefaultsForWhatIsAbsent) {
  const DeploymentConfig beforeConfig = DeploymentConfig::current();
  const UpdateSites beforeSites = UpdateSites::current();
  const ImageHostSettings beforeImage = ImageHostSettings::current();
  const QUrl defaultEcho = beforeConfig.ipEchoUrl;

  // The trailing slash of the site address must be dropped from siteBase, and the host alone
  // becomes hostedPagesHost; ipEchoUrl is not in the options, so it keeps its earlier value.
  applyDeploymentOptions(options("https://exams.school.in/", "school-cloud", "https://geo.school.in/lookup"));
  EXPECT_EQ(UpdateSites::current().siteBase, "https://exams.school.in");
  EXPECT_EQ(UpdateSites::current().hostedPagesHost, "exams.school.in");
  EXPECT_EQ(DeploymentConfig::current().hostedPagesOrigin, QUrl("https://exams.school.in"));
  EXPECT_EQ(DeploymentConfig::current().geoLookupUrl, QUrl("https://geo.school.in/lookup"));
  EXPECT_EQ(DeploymentConfig::current().ipEchoUrl, defaultEcho);
  EXPECT_EQ(ImageHostSettings::current().cloudName, "school-cloud");
  EXPECT_EQ(ImageHostSettings::current().uploadPreset, "exam_uploads");

  // A deployment without an image host leaves uploads switched off.
  applyDeploymentOptions(Value(Value::Map{}));
  EXPECT_TRUE(ImageHostSettings::current().cloudName.isEmpty());
  EXPECT_FALSE(ImageHostSettings::current().problem().isEmpty());

  DeploymentConfig::setCurrent(beforeConfig);
  UpdateSites::setCurrent(beforeSites);
  ImageHostSettings::setCurrent(beforeImage);
}

}  // namespace
}  // namespace zel::app
