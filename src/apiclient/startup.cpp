// The route settings this program was built with.
#include "apiclient/cloud.h"

#ifndef TAVIO_DIRECT_SERVER_URL
// A value defined by the build wins; the fallback only lets the file compile without one.
#define TAVIO_DIRECT_SERVER_URL ""
#endif
#ifndef TAVIO_DIRECT_SERVER_CA
#define TAVIO_DIRECT_SERVER_CA ""
#endif
#ifndef TAVIO_PRODUCTION_SERVER_URL
#define TAVIO_PRODUCTION_SERVER_URL ""
#endif
#ifndef TAVIO_LEGACY_SERVER_URL
#define TAVIO_LEGACY_SERVER_URL ""
#endif

namespace tavio::apiclient {

// The caller hands in the built-in server and its CA, while the other four settings come from the
// macros above and change only with a rebuild.
RouteSettings RouteSettings::fromBuild(std::string builtinServerURL, std::string builtinCA) {
  RouteSettings rs;
  rs.builtinServerURL = std::move(builtinServerURL);
  rs.builtinCA = std::move(builtinCA);
  rs.directURL = TAVIO_DIRECT_SERVER_URL;
  rs.directCA = TAVIO_DIRECT_SERVER_CA;
  rs.productionURL = TAVIO_PRODUCTION_SERVER_URL;
  rs.legacyURL = TAVIO_LEGACY_SERVER_URL;
  return rs;
}

}  // namespace tavio::apiclient
