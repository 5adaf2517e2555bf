// A test's own transaction file: the record a test starts from, in whatever phase it names,
// written as the launcher writes the file but past the moves of install_transaction.h, which
// the launcher's own writes go through.
#pragma once

#include "catalog/pinned_files.h"
#include "os/file_access.h"
#include "records/transaction_records.h"
#include "update/install_outcome.h"
#include "update/managed_root_store.h"

namespace zel::update {

inline Outcome transaction_fixture_write(const ManagedRootStore& store, const records::Transaction& transaction) {
  auto text = records::serialize_transaction(transaction);
  if (!text) return InstallOutcome::Verification;
  return catalog::write_file_in_directory(store.fs(), store.clock(), store.root_directory(),
                                          records::kManagedInstallFileName, os::bytes_of(*text),
                                          records::kManagedInstallMaxBytes, true)
             ? InstallOutcome::Ok
             : InstallOutcome::Storage;
}

}  // namespace zel::update
