// The demo's one release of the overlay: the demo overlay program as the artifact, signed with
// the demo's artifact key, its manifest signed with the demo's manifest key, the feed that
// carries both, and the catalog that names the same build, so that a launcher built with the
// demo's values trusts exactly this build and nothing else.
#pragma once

#include <filesystem>
#include <string>

#include "demo_state.h"

namespace zel::demo {

// The build the demo publishes: the version the launcher expects of the managed product.
inline constexpr std::string_view kDemoReleaseVersion = "0.2.15";
inline constexpr std::string_view kDemoManifestKeyId = "zel-demo-manifest-key1";
inline constexpr std::string_view kDemoFeedPath = "/downloads/corvane-overlay/stable-v3.json";
inline constexpr std::string_view kDemoArtifactFolder = "/downloads/corvane-overlay/";
// The launcher's own feed, at the path the launcher reads below its update endpoint.
inline constexpr std::string_view kDemoLauncherFeedPath = "/downloads/corvane-launcher/stable.json";

struct DemoRelease {
  std::string feed;      // the feed document, served at kDemoFeedPath
  std::string artifact;  // the overlay program, served below kDemoArtifactFolder
  std::string artifact_path;
  std::string catalog;   // the catalog text for the demo launcher
  // What a launcher needs to trust it: the minisign public key file in Base64, and the
  // manifest key's uncompressed point in hexadecimal with its id.
  std::string artifact_public_key;
  std::string manifest_key_point;
  std::string manifest_key_id{kDemoManifestKeyId};
  // The launcher's feed: it offers the running launcher's own version, so the demo launcher
  // finds itself up to date (signed with the artifact key, whose public key it is given).
  std::string launcher_feed;
};

// `overlay` is the program's bytes; `base_url` the server's address without a trailing "/". With
// `signatures`, a folder, the manifest's signature is kept there and the same manifest gives the
// same release at every start; without it the manifest is signed afresh.
DemoRelease make_demo_release(const DemoState& state, const std::string& overlay, const std::string& base_url,
                              const std::filesystem::path& signatures = {});

}  // namespace zel::demo
