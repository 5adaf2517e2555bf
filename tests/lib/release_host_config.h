// The configuration of a zel-core-host whose overlay feed a test serves: the platform is never
// reached, the feed and artifacts are the fake platform's, and the test signers' keys are trusted.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "records/base64.h"
#include "storage/digest.h"
#include "support/fake_platform.h"
#include "update/update_test.h"

namespace zel::testing {

inline nlohmann::json release_host_config(const FakePlatform& platform, const update::TestSigners& signers,
                                          const std::string& feed_url, const std::string& artifacts) {
  const auto key = signers.trusted_manifest_key();
  return {
      {"platformBase", "https://127.0.0.1:9"},
      {"caFile", platform.ca_file().string()},
      {"feedUrl", feed_url},
      {"artifactBaseUrl", artifacts},
      {"artifactPublicKey", records::base64_encode(update::bytes_of(signers.artifact_key.public_key_file()))},
      {"manifestPublicKey", storage::to_hex(key.point)},
      {"manifestKeyId", key.key_id},
  };
}

}  // namespace zel::testing
