// A build installed as after a finished install job: published, qualified by its health check,
// and its attempt completed in the accepted sequence.
#pragma once

#include <gtest/gtest.h>

#include "update/accepted_sequence.h"
#include "update/install_job_fixture.h"
#include "update/transaction_fixture.h"

namespace zel::update {

inline records::InstalledIdentity install_qualified(const std::shared_ptr<ManagedRootStore>& store,
                                                    ManagedRootContext& context, const ManifestRef& manifest,
                                                    const std::string& bytes, const SettingsBackup& backup) {
  EXPECT_TRUE(install_release(store, context, manifest, bytes, std::nullopt, backup));
  auto t = managed_install_transaction_read(*store).value().value();
  t.phase = records::TransactionPhase::Qualified;
  EXPECT_EQ(transaction_fixture_write(*store, t), InstallOutcome::Ok);
  Job job(store, context);
  EXPECT_TRUE(pending_install_intent_complete(context.handle(), *manifest, std::nullopt,
                                               JournalTicket{context.handle().root_path, store, 1, 1}, job.caller()));
  return current_pointer_read(*store).value().value();
}

}  // namespace zel::update
