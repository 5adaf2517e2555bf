// The download a repair needs: the installed release's artifact, fetched once from the release
// source into memory and accepted only when it is exactly that artifact. Anything else (no
// address, a transport failure, a status other than 200, a redirect, a length other than the
// release's, bytes that do not verify) gives nothing, and the caller answers "unavailable".
// Blocking; runs on the blocking pool with no lock held, between a repair's two steps.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>

#include "records/release_records.h"
#include "update/release_source.h"

namespace zel::update {

inline constexpr std::chrono::seconds kArtifactConnectTimeout{10};

// The whole transfer's limit: 30 s plus 4 s per MiB (begun) of the expected length, so that a
// large artifact on a slow line is not cut off at a flat 30 s.
std::chrono::milliseconds artifact_download_limit(std::uint64_t byte_length);

// `ca_file` names the certificate authorities to trust; empty: the system's.
std::optional<Bytes> recovery_artifact_download(const ReleaseSource& source, const records::ReleaseManifest& manifest,
                                                const std::filesystem::path& ca_file = {}, std::stop_token stop = {});

}  // namespace zel::update
