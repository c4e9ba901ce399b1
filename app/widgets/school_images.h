#pragma once
// Question images kept by a school's server are not fetched like other addresses: the server
// serves them only over a signed-in app's link. Installed once at start-up, this has the image
// cache fetch those addresses (see ImageHostSettings::schoolImageId) over the link; every
// other address is fetched as before.
namespace zel::app {

void installSchoolImages();

}  // namespace zel::app
