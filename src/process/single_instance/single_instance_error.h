// The ways the single-instance check fails. Start-up shows every one of them as the instance-check
// failure; the kind is for tests and for the developer reading a log.
#pragma once

#include "core/enum_table.h"

namespace zel::process {

enum class SingleInstanceError {
  Identity,       // no usable user or session id to name the lock and the socket
  RuntimeFolder,  // the runtime folder cannot be created or opened
  AccessCheck,    // the runtime folder or the lock file is not the user's alone, or is a link
  LockFile,       // the lock file cannot be created, opened or locked
  HandOver,       // another instance holds the lock and did not answer within 2 s
  Listener,       // the activation listener did not report ready within 2 s
};

inline constexpr EnumTable<SingleInstanceError, 6> kSingleInstanceErrorWords{{{
    {SingleInstanceError::Identity, "identity"},
    {SingleInstanceError::RuntimeFolder, "runtimeFolder"},
    {SingleInstanceError::AccessCheck, "accessCheck"},
    {SingleInstanceError::LockFile, "lockFile"},
    {SingleInstanceError::HandOver, "handOver"},
    {SingleInstanceError::Listener, "listener"},
}}};

}  // namespace zel::process
