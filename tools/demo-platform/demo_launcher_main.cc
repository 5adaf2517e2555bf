// zel-launcher-demo: the launcher window built from the same sources as zel-launcher, pointed at
// the demo platform instead of the maker's: its loopback address, its throw-away certificate
// authority, its catalog and its release feeds, all read from the file the running demo
// platform writes. The product binary has no such file and reads nothing of this kind.
//
//   zel-launcher-demo [--config FILE]
//
// Without --config, FILE is the one the demo platform writes in this build folder.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "catalog/embedded_catalog.h"
#include "records/json_record.h"
#include "startup/run.h"

namespace {

struct DemoLauncherConfig {
  std::string platform_base;
  std::string ca_file;
  std::string catalog;
  std::optional<std::string> feed_url;
  std::optional<std::string> artifact_base_url;
  std::optional<std::string> artifact_public_key;
  std::optional<std::string> manifest_key_point;
  std::optional<std::string> manifest_key_id;
  std::optional<std::string> launcher_endpoint;
  std::optional<std::string> launcher_public_key;
};

constexpr auto json_layout(std::type_identity<DemoLauncherConfig>) {
  using zel::records::field;
  using zel::records::optional_field;
  using C = DemoLauncherConfig;
  return zel::records::record_layout_skipping_unknown_keys<C>(
      "struct DemoLauncherConfig", field("platformBase", &C::platform_base), field("caFile", &C::ca_file),
      field("catalog", &C::catalog), optional_field("feedUrl", &C::feed_url),
      optional_field("artifactBaseUrl", &C::artifact_base_url),
      optional_field("artifactPublicKey", &C::artifact_public_key),
      optional_field("manifestKeyPoint", &C::manifest_key_point),
      optional_field("manifestKeyId", &C::manifest_key_id), optional_field("launcherEndpoint", &C::launcher_endpoint),
      optional_field("launcherPublicKey", &C::launcher_public_key));
}

int fail(const std::string& what) {
  std::fprintf(stderr, "zel-launcher-demo: %s\n", what.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = ZEL_DEMO_LAUNCHER_CONFIG;
  if (argc == 3 && std::strcmp(argv[1], "--config") == 0) {
    path = argv[2];
  } else if (argc != 1) {
    return fail("usage: zel-launcher-demo [--config FILE]");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path + "; start the demo platform first (./dev.sh run does both)");
  std::stringstream text;
  text << in.rdbuf();
  auto config = zel::records::read_json_text<DemoLauncherConfig>(text.str());
  if (!config) return fail("invalid configuration in " + path + ": " + config.error().message);

  // The catalog's expected build, as bytes, is the one its text lists.
  auto products = zel::catalog::parse_catalog(config->catalog);
  if (!products || products->size() != 1 || (*products)[0].builds.empty())
    return fail("the demo catalog in " + path + " lists no build");
  const auto& build = (*products)[0].builds.front();
  static const std::string catalog_text = config->catalog;
  static const zel::catalog::BuiltInCatalog catalog{catalog_text, build.executable_sha256, build.overlay_git_sha};

  zel::startup::RunOptions options;
  options.platform_base_address = config->platform_base;
  options.platform_ca_file = config->ca_file;
  options.catalog = &catalog;
  // The demo's own releases: the overlay's feed and the launcher's, each with its demo key.
  options.release_feed_url = config->feed_url.value_or("");
  options.release_artifact_base_url = config->artifact_base_url.value_or("");
  options.release_artifact_public_key = config->artifact_public_key.value_or("");
  options.manifest_key_point = config->manifest_key_point.value_or("");
  options.manifest_key_id = config->manifest_key_id.value_or("");
  options.launcher_update_endpoint = config->launcher_endpoint.value_or("");
  options.launcher_update_public_key = config->launcher_public_key.value_or("");
  return zel::startup::run(options);
}
