#include "update/artifact_download.h"

#include "storage/digest.h"
#include "update/minisign.h"
#include "update/install_job.h"
#include "update/feed_release.h"
#include "update/release_manifest.h"
#include "update/web_url.h"

namespace zel::update {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// Receives the body of `fetch` into `body`. The final status, or why there is none.
Result<std::uint16_t, DownloadFailure> receive(const DownloadTransport& transport, const ArtifactFetch& fetch,
                                               ArrivingBody& body, std::stop_token stop) {
  platform::StreamedBody sink{
      .cap = fetch.expected_length,
      .slow_guard = transport.slow_guard,
      .on_chunk =
          [&](std::span<const std::uint8_t> chunk, std::optional<std::uint64_t> declared) {
            if (fetch.on_chunk) fetch.on_chunk(chunk.size(), declared);
            if (fetch.interrupted && fetch.interrupted()) return false;
            // Past the expected length the client stops at once; nothing beyond it is kept.
            (void)body.append(chunk);
            return true;
          },
      .interrupted = fetch.interrupted,
  };
  platform::HttpsRequest request;
  request.method = platform::HttpMethod::Get;
  request.url = fetch.url;
  request.timeout = fetch.overall_limit;
  request.accept = fetch.accept;
  auto status = transport.client->stream(request, sink, std::move(stop));
  // A body past its length is not the artifact; a transfer that broke off, or was stopped, is cut.
  if (!status)
    return unexpected(status.error() == platform::HttpsFailure::TooLarge ? DownloadFailure::NotTheArtifact
                                                                          : DownloadFailure::Cut);
  if (*status < 200 || *status > 299 || (fetch.exactly_200 && *status != 200))
    return unexpected(DownloadFailure::NotTheArtifact);
  if (fetch.on_complete) fetch.on_complete();
  return *status;
}

// The fetch with its body hashed as it arrives.
Result<ReceivedBody, DownloadFailure> fetch_body(const DownloadTransport& transport, const ArtifactFetch& fetch,
                                                 BodyHashing hashing, std::stop_token stop) {
  if (!transport.client || fetch.expected_length > kMaxArtifactBytes) return unexpected(DownloadFailure::NotTheArtifact);
  // Its threads stop before the buffer goes, whichever way the fetch ends.
  auto body = ArrivingBody::create(static_cast<std::size_t>(fetch.expected_length), hashing);
  if (!body) return unexpected(DownloadFailure::NoThreads);
  if (auto received = receive(transport, fetch, **body, std::move(stop)); !received) return unexpected(received.error());
  auto taken = (*body)->take();
  if (!taken) return unexpected(DownloadFailure::Cut);
  return std::move(*taken);
}

}  // namespace

std::shared_ptr<const platform::HttpsClient> artifact_https_client(const std::filesystem::path& ca_file) {
  // The request time-out is set by each fetch from the expected length.
  return platform::HttpsClient::create({.connect_timeout = std::chrono::seconds(10),
                                        .request_timeout = std::chrono::seconds(30),
                                        .plain_loopback = false,
                                        .ca_file = ca_file});
}

std::chrono::milliseconds artifact_download_limit(const DownloadTransport& transport, std::uint64_t expected_length) {
  const std::uint64_t mib = expected_length / kMiB + (expected_length % kMiB != 0 ? 1 : 0);
  return transport.base_limit + transport.limit_per_mib * static_cast<std::int64_t>(mib);
}

Result<Bytes, DownloadFailure> artifact_fetch(const DownloadTransport& transport, const ArtifactFetch& fetch,
                                              std::stop_token stop) {
  auto body = fetch_body(transport, fetch, BodyHashing::None, std::move(stop));
  if (!body) return unexpected(body.error());
  return std::move(body->bytes);
}

Result<ReceivedBody, DownloadFailure> artifact_fetch_hashed(const DownloadTransport& transport,
                                                            const ArtifactFetch& fetch, bool prehash,
                                                            std::stop_token stop) {
  return fetch_body(transport, fetch, prehash ? BodyHashing::Sha256AndPrehash : BodyHashing::Sha256, std::move(stop));
}

Result<DownloadedPayload, DownloadFailure> official_release_download(const DownloadTransport& transport,
                                                                     const FeedRelease& release,
                                                                     const ManifestRef& admitted,
                                                                     std::string_view expected_version,
                                                                     InstallJobRecord& record, const Clock& clock,
                                                                     const std::function<bool()>& interrupted,
                                                                     std::stop_token stop) {
  const auto not_the_artifact = unexpected(DownloadFailure::NotTheArtifact);
  if (!admitted) return not_the_artifact;
  // Both checks come before any network access.
  if (feed_manifest_differs(release.version, release.signature, release.document, *admitted, expected_version)) {
    return not_the_artifact;
  }
  auto url = parse_web_url(release.download_url);
  if (!url || !artifact_url_matches(release.source, *admitted, *url)) return not_the_artifact;

  const std::uint64_t expected = admitted->artifact.byte_length;
  ArtifactFetch fetch{
      .url = release.download_url,
      .expected_length = expected,
      .overall_limit = artifact_download_limit(transport, expected),
      .on_chunk = [&](std::uint64_t chunk,
                      std::optional<std::uint64_t> declared) { record.download_progress(chunk, declared, clock.steady_now()); },
      .on_complete = [&] { record.publish_state(ManagedJobState::Verifying, std::nullopt); },
      // The job's own rules on the byte counts end the download as soon as they break.
      .interrupted = [&] { return record.aborted() || (interrupted && interrupted()); },
  };
  // The digests grow on threads of their own while the body arrives, so that checking the whole
  // artifact costs no second pass over 128 MiB once the network is done. The BLAKE2b-512 is made
  // only for a prehashed signature, the only kind that signs it.
  auto signature = decode_minisign_signature(release.signature);
  auto fetched = artifact_fetch_hashed(transport, fetch, signature && signature->prehashed, std::move(stop));
  // Byte counts that broke the job's rules stopped it: what came is not the artifact.
  if (!fetched) return unexpected(record.aborted() ? DownloadFailure::NotTheArtifact : fetched.error());
  ReceivedBody& body = *fetched;
  // The signature first (over the whole body), then the manifest's length and digest.
  auto key = decode_minisign_public_key(release.source.public_key);
  if (!signature || !key || !minisign_verify_hashed(*key, *signature, body.bytes, body.digests.prehash))
    return not_the_artifact;
  std::string digest = storage::to_hex(body.digests.sha256);
  if (body.bytes.size() != expected || digest != admitted->artifact.sha256) return not_the_artifact;
  return DownloadedPayload{std::move(body.bytes), admitted, true, std::move(digest)};
}

}  // namespace zel::update
