// Fetching a release artifact over HTTPS: the transfer of an artifact's bytes with its limits
// (connect time-out, a guard against a trickle, an overall limit that grows with the expected
// length, the body capped at that length whether or not a Content-Length came, no redirects,
// only 2xx), and the install job's download of its release: the feed must still carry the
// admitted manifest and the address must be exactly the artifact's before anything is sent; the
// bytes must then carry a good minisign signature, the manifest's length and its SHA-256.
// Blocking calls on the caller's thread (the body is hashed on threads of its own meanwhile);
// nothing touches the disk; the artifact is held in memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"
#include "platform/client/https_client.h"
#include "update/arriving_body.h"
#include "update/feed_release.h"
#include "update/payload_verification.h"
#include "update/release_source.h"

namespace zel::update {

class InstallJobRecord;

// How artifacts are fetched: the client (10 s connect, the certificate authorities) and the limits.
struct DownloadTransport {
  std::shared_ptr<const platform::HttpsClient> client;
  platform::SlowTransferGuard slow_guard{32 * 1024, std::chrono::seconds(30)};
  std::chrono::milliseconds base_limit = std::chrono::seconds(30);
  std::chrono::milliseconds limit_per_mib = std::chrono::seconds(4);
};

// The client artifact downloads use: 10 s to connect, no overall limit of its own (each fetch
// sets one). The CA file is empty in the product (the system's authorities).
std::shared_ptr<const platform::HttpsClient> artifact_https_client(const std::filesystem::path& ca_file = {});

// The overall limit for an artifact of this length: the base plus the per-MiB time for every
// started MiB.
std::chrono::milliseconds artifact_download_limit(const DownloadTransport& transport, std::uint64_t expected_length);

struct ArtifactFetch {
  std::string url;
  std::uint64_t expected_length = 0;  // the cap: a body past it fails
  std::chrono::milliseconds overall_limit{0};
  // Each received chunk's length (an empty one too) with the declared length, before it is kept.
  std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> declared)> on_chunk;
  // Once the whole body arrived, before the caller checks it.
  std::function<void()> on_complete;
  // Asked between chunks and about once a second while waiting: true abandons the fetch.
  std::function<bool()> interrupted;
  // The Accept header sent; none sends none.
  std::optional<std::string> accept = "application/octet-stream";
  // Only 200 is taken, no other 2xx status.
  bool exactly_200 = false;
};

// Why a download gave no artifact. Cut: the transfer did not end (no connection, the link lost,
// too slow, out of time, stopped or interrupted, or the arriving body could not be kept), which
// says nothing of the artifact. NotTheArtifact: what came is not it (a status outside 2xx, a body
// past its length, a bad signature, length or digest, a feed entry or address that no longer
// names it). NoThreads: the threads that hash the body could not be made (the system is out of
// them); nothing was sent.
enum class DownloadFailure : std::uint8_t { Cut, NotTheArtifact, NoThreads };
inline constexpr std::string_view kNoThreadsReason = "the download's threads cannot be made";

// One GET; the body of a 2xx answer that is not longer than expected. The body's memory is taken
// as the bytes arrive, never more than the expected length.
Result<Bytes, DownloadFailure> artifact_fetch(const DownloadTransport& transport, const ArtifactFetch& fetch,
                                              std::stop_token stop = {});

// The same fetch, the body hashed as it arrives, each digest on a thread of its own: SHA-256, and
// BLAKE2b-512 with `prehash`. Cut also when a digest could not be made.
Result<ReceivedBody, DownloadFailure> artifact_fetch_hashed(const DownloadTransport& transport,
                                                            const ArtifactFetch& fetch, bool prehash,
                                                            std::stop_token stop = {});

// The install job's download of its release (`admitted` is the manifest its authentication gave,
// `expected_version` its own manifest's version). Progress goes to the job record (which raises
// its abort signal when the counts break their rules; the fetch then stops), "verifying" is
// published once the body is complete. A failure says whether the transfer was cut or what came
// is not the artifact; nothing is sent when the feed entry no longer carries exactly the admitted
// manifest or the address is not its artifact's.
Result<DownloadedPayload, DownloadFailure> official_release_download(const DownloadTransport& transport,
                                                           const FeedRelease& release, const ManifestRef& admitted,
                                                           std::string_view expected_version,
                                                           InstallJobRecord& record, const Clock& clock,
                                                           const std::function<bool()>& interrupted = {},
                                                           std::stop_token stop = {});

}  // namespace zel::update
