#include "update/repair_download.h"

namespace zel::update {

std::optional<Bytes> recovery_artifact_download(const ReleaseSource& source, const records::ReleaseManifest& manifest,
                                                const DownloadTransport& transport, std::stop_token stop) {
  const std::uint64_t expected = manifest.artifact.byte_length;
  const auto url = artifact_download_url(source, manifest);
  if (!url || !transport.client || expected == 0 || expected > source.max_artifact_bytes) return std::nullopt;

  Bytes body;
  body.reserve(static_cast<std::size_t>(expected));
  bool refused = false;
  const platform::StreamedBody sink{
      .cap = expected,
      .slow_guard = transport.slow_guard,
      .on_chunk =
          [&](std::span<const std::uint8_t> chunk, std::optional<std::uint64_t> declared) {
            // An announced length must be the release's; the body may never pass it.
            if ((declared && *declared != expected) || chunk.size() > expected - body.size()) {
              refused = true;
              return false;
            }
            body.insert(body.end(), chunk.begin(), chunk.end());
            return true;
          },
  };
  platform::HttpsRequest request;
  request.method = platform::HttpMethod::Get;
  request.url = url->serialize();
  request.timeout = artifact_download_limit(transport, expected);
  const auto status = transport.client->stream(request, sink, std::move(stop));
  if (!status || *status != 200 || refused) return std::nullopt;
  if (!verify_artifact_bytes(source, manifest, body)) return std::nullopt;
  return body;
}

}  // namespace zel::update
