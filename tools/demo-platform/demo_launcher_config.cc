/*
 * Turns the JSON file that describes a running demo platform into launcher run options. The text
 * is parsed into a private record, the catalog embedded in it is parsed in turn, and the results
 * are copied into the caller's options along with the demo interface's assets. Failures come back
 * as a message and success as an empty optional. The catalog lives in function-local statics
 * because the options keep only a pointer to it.
 */
#include "demo_launcher_config.h"

#include <fstream>
#include <sstream>

#include "catalog/embedded_catalog.h"
#include "records/json_record.h"
#include "shell/stored_assets.h"

namespace zel::shell {
// Has the signature that gen_asset_table.cc emits for its FUNCTION_NAME argument, so the name here
// and the one given to the generator must agree or the link fails.
const StoredAssetTable& demo_interface_assets();
}

namespace zel::demo {

namespace {

struct DemoLauncherConfig {
  std::string platform_base;
  std::string ca_file;
  std::string catalog;
  // From here on a key may be absent; the release and launcher values then become empty strings in
  // the options, while an absent media origin leaves its options untouched.
  std::optional<std::string> feed_url;
  std::optional<std::string> artifact_base_url;
  std::optional<std::string> artifact_public_key;
  std::optional<std::string> manifest_key_point;
  std::optional<std::string> manifest_key_id;
  std::optional<std::string> launcher_endpoint;
  std::optional<std::string> launcher_public_key;
  std::optional<std::string> media_origin;
};

constexpr auto json_layout(std::type_identity<DemoLauncherConfig>) {
  using records::field;
  using records::optional_field;
  using C = DemoLauncherConfig;
  return records::record_layout_skipping_unknown_keys<C>(
      "struct DemoLauncherConfig", field("platformBase", &C::platform_base), field("caFile", &C::ca_file),
      field("catalog", &C::catalog), optional_field("feedUrl", &C::feed_url),
      optional_field("artifactBaseUrl", &C::artifact_base_url),
      optional_field("artifactPublicKey", &C::artifact_public_key),
      optional_field("manifestKeyPoint", &C::manifest_key_point),
      optional_field("manifestKeyId", &C::manifest_key_id), optional_field("launcherEndpoint", &C::launcher_endpoint),
      optional_field("launcherPublicKey", &C::launcher_public_key), optional_field("mediaOrigin", &C::media_origin));
}

}  // namespace

std::optional<std::string> apply_demo_launcher_config(const std::string& path, startup::RunOptions& options) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot read " + path + "; start the demo platform first (./dev.sh run does both)";
  std::stringstream text;
  text << in.rdbuf();
  auto config = records::read_json_text<DemoLauncherConfig>(text.str());
  if (!config) return "invalid configuration in " + path + ": " + config.error().message;

  // The catalog's expected build, as bytes, is the one its text lists.
  auto products = catalog::parse_catalog(config->catalog);
  // Exactly one product is accepted, and the first of its builds supplies the expected hashes.
  if (!products || products->size() != 1 || (*products)[0].builds.empty())
    return "the demo catalog in " + path + " lists no build";
  const auto& build = (*products)[0].builds.front();
  // Initialised only by the first call that gets here; a later call in the same process keeps that
  // first catalog, whatever its own file says.
  static const std::string catalog_text = config->catalog;
  static const catalog::BuiltInCatalog catalog{catalog_text, build.executable_sha256, build.overlay_git_sha};

  options.platform_base_address = config->platform_base;
  options.platform_ca_file = config->ca_file;
  options.catalog = &catalog;
  // The demo's own releases: the overlay's feed and the launcher's, each with its demo key.
  options.release_feed_url = config->feed_url.value_or("");
  // An absent key overwrites any value the options already held.
  options.release_artifact_base_url = config->artifact_base_url.value_or("");
  options.release_artifact_public_key = config->artifact_public_key.value_or("");
  options.manifest_key_point = config->manifest_key_point.value_or("");
  options.manifest_key_id = config->manifest_key_id.value_or("");
  options.launcher_update_endpoint = config->launcher_endpoint.value_or("");
  options.launcher_update_public_key = config->launcher_public_key.value_or("");
  // The demo's interface, which asks the page's global zelDemoMediaOrigin for the walkthrough
  // video's origin: the demo platform's, which the page's policy admits in place of the maker's.
  options.assets = &shell::demo_interface_assets();
  if (config->media_origin) {
    options.media_origin = *config->media_origin;
    // Writing the origin as JSON quotes and escapes it, so it can be spliced into the script as a
    // string literal. A failure here returns after the options above were already changed.
    auto origin = records::write_json_text(*config->media_origin);
    if (!origin) return "invalid media origin in " + path;
    options.probe_script = "globalThis.zelDemoMediaOrigin = " + *origin + ";\n";
  }
  return std::nullopt;
}

}  // namespace zel::demo
