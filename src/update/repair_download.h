// The download a repair needs: the installed release's artifact, fetched once from the release
// source into memory and accepted only when it is exactly that artifact. Anything else (no
// address, a transport failure or trickle, a status other than exactly 200, a redirect, a
// Content-Length other than the release's length, a body past it, bytes that do not verify)
// gives nothing, and the caller answers "unavailable". The limits are the artifact downloads'
// own: 10 s to connect, the guard against a trickle and an overall limit by length.
// Blocking; runs on the blocking pool with no lock held, between a repair's two steps.
#pragma once

#include <optional>
#include <stop_token>

#include "records/release_records.h"
#include "update/artifact_download.h"
#include "update/release_source.h"

namespace zel::update {

std::optional<Bytes> recovery_artifact_download(const ReleaseSource& source, const records::ReleaseManifest& manifest,
                                                const DownloadTransport& transport, std::stop_token stop = {});

}  // namespace zel::update
