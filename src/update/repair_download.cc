#include "update/repair_download.h"

#include "platform/client/https_client.h"

namespace zel::update {

std::chrono::milliseconds artifact_download_limit(std::uint64_t byte_length) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  const std::uint64_t mebibytes = byte_length / kMiB + (byte_length % kMiB != 0 ? 1 : 0);
  return std::chrono::seconds(30) + std::chrono::seconds(4) * static_cast<std::int64_t>(mebibytes);
}

std::optional<Bytes> recovery_artifact_download(const ReleaseSource& source, const records::ReleaseManifest& manifest,
                                                const std::filesystem::path& ca_file, std::stop_token stop) {
  const std::uint64_t expected = manifest.artifact.byte_length;
  const auto url = artifact_download_url(source, manifest);
  if (!url || expected == 0 || expected > source.max_artifact_bytes) return std::nullopt;
  const std::chrono::milliseconds limit = artifact_download_limit(expected);
  const auto client = platform::HttpsClient::create({kArtifactConnectTimeout, limit, false, ca_file});
  if (!client) return std::nullopt;

  platform::HttpsRequest request;
  request.url = url->serialize();
  // The body may not pass the release's length, announced or not: the read stops there.
  auto response = client->perform(request, expected, stop);
  if (!response || response->status != 200) return std::nullopt;
  const auto body = response->body.bytes();
  if (body.size() != expected || !verify_artifact_bytes(source, manifest, body)) return std::nullopt;
  return Bytes(body.begin(), body.end());
}

}  // namespace zel::update
