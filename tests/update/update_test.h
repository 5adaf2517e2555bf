// The fixture of the install engine tests: a fresh updates folder with a managed root made in
// it, the store and context over that root, and releases signed with keys made for the test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "catalog/catalog_test.h"
#include "catalog/managed_root.h"
#include "records/base64.h"
#include "records/release_records.h"
#include "storage/digest.h"
#include "support/eventually.h"
#include "support/test_files.h"
#include "support/thread_names.h"
#include "support/test_keys.h"
#include "support/test_releases.h"
#include "update/install_job_run.h"
#include "update/managed_root_store.h"
#include "update/release_manifest.h"
#include "update/release_source.h"

namespace zel::update {

inline std::span<const std::uint8_t> bytes_of(std::string_view text) { return zel::testing::as_bytes(text); }

using zel::testing::thread_named;

// Whether every install job's thread has returned before the deadline. A job publishes its end a
// little before its thread returns, and the runtime settles a job only once its thread is done: a
// task pass in between finds nothing to settle yet, and on a busy machine "in between" can be long.
inline bool install_job_threads_returned(std::chrono::milliseconds deadline = std::chrono::seconds(120)) {
  const std::string_view cut = kInstallJobThreadName.substr(0, 15);
  return zel::testing::eventually([cut] { return !thread_named(cut); }, deadline);
}

inline std::string upper_hex(std::span<const std::uint8_t> bytes) {
  std::string hex = storage::to_hex(bytes);
  for (char& c : hex)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 32);
  return hex;
}

// The keys a test signs with and the source and manifest key that trust them.
struct TestSigners {
  zel::testing::MinisignTestKey artifact_key;
  zel::testing::P256TestKey manifest_key;

  ReleaseSource source(std::uint64_t limit = kMaxArtifactBytes) const {
    auto built = build_release_source("https://releases.test/corvane/stable-v3.json", "https://releases.test/corvane/",
                                      records::base64_encode(bytes_of(artifact_key.public_key_file())), limit);
    if (!built) throw std::runtime_error("test release source");
    return *built;
  }

  ManifestKey trusted_manifest_key() const {
    ManifestKey key;
    const auto point = manifest_key.public_point();
    std::copy(point.begin(), point.end(), key.point.begin());
    key.key_id = std::string(zel::testing::kTestManifestKeyId);
    return key;
  }

  // A schema-3 manifest of the artifact, with both signatures.
  records::ReleaseManifest manifest(std::string_view artifact, std::uint64_t sequence = 7,
                                    std::string_view version = "1.2.3",
                                    zel::testing::MinisignAlgorithm algorithm =
                                        zel::testing::MinisignAlgorithm::prehashed) const {
    records::ReleaseManifest m = zel::testing::unsigned_test_manifest(
        sequence, version, artifact.size(), storage::to_hex(storage::sha256_digest(bytes_of(artifact))),
        records::base64_encode(bytes_of(artifact_key.sign(artifact, algorithm))));
    sign(m);
    return m;
  }

  void sign(records::ReleaseManifest& m) const {
    m.manifest_signature = "00";
    auto text = release_manifest_signed_text(m);
    if (!text) throw std::runtime_error("manifest without signed text");
    m.manifest_signature = upper_hex(manifest_key.sign(*text));
  }
};

// The store over the managed root of the updates folder, made when it is not there yet.
inline std::shared_ptr<ManagedRootStore> open_store(os::FileSystem& layer, const Clock& clock,
                                                    const std::filesystem::path& updates) {
  auto updates_dir = catalog::open_pinned_directory(layer, updates.native(), false, true);
  if (!updates_dir) throw std::runtime_error("cannot pin the updates folder");
  const bool exists = std::filesystem::exists(updates / "corvane-overlay");
  auto layout = exists ? catalog::open_managed_root(layer, *updates_dir) : catalog::create_managed_root(layer, *updates_dir);
  if (!layout) throw std::runtime_error("cannot make the managed root");
  auto adopted = exists ? catalog::adopt_existing_managed_root(layer, std::move(*layout))
                        : catalog::adopt_new_managed_root(layer, std::move(*layout));
  if (!adopted) throw std::runtime_error("cannot adopt the managed root");
  catalog::InstallRoot install_root{catalog::InstallRoot::Managed{std::move(*adopted)}};
  return ManagedRootStore::create(layer, clock, std::move(install_root));
}

class UpdateTest : public catalog::CatalogTest {
 protected:
  // A new managed root in the updates folder, held by a new store.
  std::shared_ptr<ManagedRootStore> make_store(os::FileSystem& layer) { return open_store(layer, clock, updates); }

  std::unique_ptr<ManagedRootContext> make_context(const std::shared_ptr<ManagedRootStore>& store,
                                                   std::optional<catalog::OfficialBuild> official = std::nullopt) {
    auto handle = managed_root_handle_new(store, 1);
    if (!handle) throw std::runtime_error("cannot make a handle");
    return std::make_unique<ManagedRootContext>(*handle, signers.source(), store, std::move(official),
                                                signers.trusted_manifest_key());
  }

  std::filesystem::path updates = make_folder(base / "gg.corvane.launcher" / "updates");
  std::filesystem::path root = updates / "corvane-overlay";
  TestSigners signers;
};

}  // namespace zel::update
