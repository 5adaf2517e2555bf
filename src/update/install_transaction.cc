#include "update/install_transaction.h"

#include <array>
#include <cstdint>

#include "catalog/pinned_files.h"
#include "os/file_access.h"

namespace zel::update {
namespace {

using records::Transaction;
using records::TransactionPhase;
using Kind = TransactionMoveKind;

// A set of the phases a move may leave, with one more member for "no transaction".
using PhaseSet = std::uint32_t;
constexpr PhaseSet kNoTransaction = PhaseSet{1} << 31;

constexpr PhaseSet member(std::optional<TransactionPhase> phase) {
  return phase ? PhaseSet{1} << static_cast<unsigned>(*phase) : kNoTransaction;
}

template <class... Phases>
constexpr PhaseSet from(Phases... phases) {
  return (member(phases) | ...);
}

struct MoveRule {
  Kind kind;
  TransactionPhase to;
  PhaseSet from;
};

using P = TransactionPhase;

// Every move the launcher makes, and the phases it makes it from.
constexpr std::array kMoves{
    // The install: the staged folder moved into "versions", then the pointer. Recovery finishes
    // a publication cut off in any of these phases, a pointer phase included, by writing the
    // pointer phase.
    MoveRule{Kind::Phase, P::Intent, from(P::Staged)},
    MoveRule{Kind::Phase, P::Directory, from(P::Intent)},
    MoveRule{Kind::Phase, P::Pointer, from(P::Intent, P::Directory, P::Pointer)},
    // Qualified by the health check, or kept when the build a rollback would go back to no longer
    // verifies.
    MoveRule{Kind::Phase, P::Qualified, from(P::Pointer, P::RollbackPending)},
    MoveRule{Kind::Phase, P::RollbackPending, from(P::Pointer)},
    MoveRule{Kind::Phase, P::RolledBack, from(P::RollbackPending)},
    MoveRule{Kind::Phase, P::AbsenceRestored, from(P::RollbackPending)},
    // An attempt that never published: given up by its job, by the user, or by recovery for a
    // release no longer the one being installed.
    MoveRule{Kind::Phase, P::Abandoned, from(P::Staged, P::Intent, P::Directory)},
    // The removal of a published build (one whose check never decided included), or of the build
    // a later attempt kept; a published build whose files are all gone is recorded as removed.
    MoveRule{Kind::Phase, P::Uninstalling, from(P::Pointer, P::Qualified, P::Abandoned, P::RolledBack)},
    MoveRule{Kind::Phase, P::Uninstalled, from(P::Uninstalling, P::Pointer, P::Qualified)},
    // A repair completed: the build the record names is the repaired one.
    MoveRule{Kind::Rewrite, P::Qualified, from(P::Qualified)},
    MoveRule{Kind::Rewrite, P::Abandoned, from(P::Abandoned)},
    MoveRule{Kind::Rewrite, P::RolledBack, from(P::RolledBack)},
    // A new attempt staged over any transaction that is not in the middle of a rollback or a
    // removal; one that takes up the version folder an earlier attempt of its release left; a
    // recheck (or an install cut off before its verdict) of the current build; the record the
    // mending of a root makes for the build it chose, once the old one is set aside.
    MoveRule{Kind::NewRecord, P::Staged,
             from(std::nullopt, P::Staged, P::Intent, P::Directory, P::Pointer, P::Qualified, P::RolledBack,
                  P::AbsenceRestored, P::Abandoned, P::Uninstalled)},
    MoveRule{Kind::NewRecord, P::Directory, from(P::Intent, P::Directory, P::Abandoned)},
    MoveRule{Kind::NewRecord, P::Pointer, from(P::Intent, P::Directory, P::Pointer, P::Qualified)},
    MoveRule{Kind::NewRecord, P::Qualified, from(std::nullopt)},
};

// The file's one writer. What the reader would refuse is never written: it would leave every
// later step, and the next start, with a transaction nobody can read.
Outcome transaction_file_write(const ManagedRootStore& store, const Transaction& transaction) {
  if (!records::transaction_check(transaction)) return InstallOutcome::Verification;
  auto text = records::serialize_transaction(transaction);
  if (!text) return InstallOutcome::Verification;
  auto written = catalog::write_file_in_directory(store.fs(), store.clock(), store.root_directory(),
                                                  records::kManagedInstallFileName, os::bytes_of(*text),
                                                  records::kManagedInstallMaxBytes, true);
  return written ? InstallOutcome::Ok : InstallOutcome::Storage;
}

// The one door: the move checked against the table, then the record written.
Outcome transaction_move(const ManagedRootStore& store, Kind kind, std::optional<TransactionPhase> from,
                         const Transaction& next) {
  if (!transaction_move_allowed(kind, from, next.phase))
    return Outcome(InstallOutcome::Verification, "the transaction cannot make this move from the phase it holds");
  return transaction_file_write(store, next);
}

}  // namespace

bool transaction_move_allowed(TransactionMoveKind kind, std::optional<TransactionPhase> from, TransactionPhase to) {
  if (kind == Kind::Rewrite && from != to) return false;
  for (const MoveRule& rule : kMoves)
    if (rule.kind == kind && rule.to == to) return (rule.from & member(from)) != 0;
  return false;
}

Outcome TransactionPhaseMove::operator()(const ManagedRootStore& store, Transaction& transaction) const {
  Transaction next = transaction;
  next.phase = to;
  if (const Outcome moved = transaction_move(store, Kind::Phase, transaction.phase, next); moved != InstallOutcome::Ok)
    return moved;
  transaction.phase = to;
  return InstallOutcome::Ok;
}

Outcome transaction_build_replaced(const ManagedRootStore& store, const Transaction& t) {
  return transaction_move(store, Kind::Rewrite, t.phase, t);
}

Outcome transaction_begin(const ManagedRootStore& store, const std::optional<Transaction>& current,
                          const Transaction& next) {
  return transaction_move(store, Kind::NewRecord, current ? std::optional(current->phase) : std::nullopt, next);
}

}  // namespace zel::update
