#include "update/artifact_download.h"

#include <sys/mman.h>
#include <unistd.h>

#include "storage/digest.h"
#include "update/minisign.h"
#include "update/install_job.h"
#include "update/feed_release.h"
#include "update/release_manifest.h"
#include "update/web_url.h"

namespace zel::update {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// The body of a large artifact fills a fresh mapping of up to 128 MiB. Met page by page as the
// body arrives, each first write is a fault of its own (a 2 MiB one with its compaction where huge
// pages are allowed), and the faults cost more than receiving, decrypting and hashing the page.
// Backed by huge pages where the system allows and populated in one call once the length is
// known, the whole buffer costs about a tenth of that. Both are hints: where the system refuses
// them, the buffer fills as before.
void populate_body(Bytes& buffer) {
  constexpr std::uintptr_t kHuge = 2 * kMiB;
  const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
  const std::uintptr_t end = begin + buffer.capacity();
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = end & ~(kHuge - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t from = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t to = end & ~(page - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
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

std::optional<Bytes> artifact_fetch(const DownloadTransport& transport, const ArtifactFetch& fetch,
                                    std::stop_token stop) {
  if (!transport.client || fetch.expected_length > kMaxArtifactBytes) return std::nullopt;
  Bytes body;
  body.reserve(static_cast<std::size_t>(fetch.expected_length));
  populate_body(body);
  platform::StreamedBody sink{
      .cap = fetch.expected_length,
      .slow_guard = transport.slow_guard,
      .on_chunk =
          [&](std::span<const std::uint8_t> chunk, std::optional<std::uint64_t> declared) {
            if (fetch.on_chunk) fetch.on_chunk(chunk.size(), declared);
            if (fetch.interrupted && fetch.interrupted()) return false;
            // Past the expected length the client stops at once; nothing beyond it is kept.
            if (body.size() + chunk.size() > fetch.expected_length) return true;
            body.insert(body.end(), chunk.begin(), chunk.end());
            if (fetch.on_kept) fetch.on_kept(chunk);
            return true;
          },
      .interrupted = fetch.interrupted,
  };
  platform::HttpsRequest request;
  request.method = platform::HttpMethod::Get;
  request.url = fetch.url;
  request.timeout = fetch.overall_limit;
  request.accept = "application/octet-stream";
  auto status = transport.client->stream(request, sink, std::move(stop));
  if (!status || *status < 200 || *status > 299) return std::nullopt;
  if (fetch.on_complete) fetch.on_complete();
  return body;
}

std::optional<DownloadedPayload> official_release_download(const DownloadTransport& transport,
                                                           const FeedRelease& release, const ManifestRef& admitted,
                                                           std::string_view expected_version,
                                                           InstallJobRecord& record, const Clock& clock,
                                                           const std::function<bool()>& interrupted,
                                                           std::stop_token stop) {
  if (!admitted) return std::nullopt;
  // Both checks come before any network access.
  if (feed_manifest_differs(release.version, release.signature, release.document, *admitted, expected_version)) {
    return std::nullopt;
  }
  auto url = parse_web_url(release.download_url);
  if (!url || !artifact_url_matches(release.source, *admitted, *url)) return std::nullopt;

  const std::uint64_t expected = admitted->artifact.byte_length;
  // Both digests grow while the body arrives, so that checking the whole artifact costs no
  // second pass over 128 MiB once the network is done.
  storage::Sha256 sha256;
  MinisignPrehash prehash;
  ArtifactFetch fetch{
      .url = release.download_url,
      .expected_length = expected,
      .overall_limit = artifact_download_limit(transport, expected),
      .on_chunk = [&](std::uint64_t chunk,
                      std::optional<std::uint64_t> declared) { record.download_progress(chunk, declared, clock.steady_now()); },
      .on_complete = [&] { record.publish_state(ManagedJobState::Verifying, std::nullopt); },
      // The job's own rules on the byte counts end the download as soon as they break.
      .interrupted = [&] { return record.aborted() || (interrupted && interrupted()); },
      .on_kept =
          [&](std::span<const std::uint8_t> kept) {
            sha256.update(kept);
            prehash.update(kept);
          },
  };
  auto body = artifact_fetch(transport, fetch, std::move(stop));
  if (!body) return std::nullopt;
  // The signature first (over the whole body), then the manifest's length and digest.
  auto signature = decode_minisign_signature(release.signature);
  auto key = decode_minisign_public_key(release.source.public_key);
  if (!signature || !key) return std::nullopt;
  if (signature->prehashed) {
    auto digest = prehash.finish();
    if (!digest || !minisign_verify_prehashed(*key, *signature, *digest)) return std::nullopt;
  } else if (!minisign_verify(*key, *signature, *body)) {
    return std::nullopt;
  }
  std::string digest = storage::to_hex(sha256.finish());
  if (body->size() != admitted->artifact.byte_length || digest != admitted->artifact.sha256) return std::nullopt;
  return DownloadedPayload{std::move(*body), admitted, true, std::move(digest)};
}

}  // namespace zel::update
