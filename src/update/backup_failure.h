// How an operation on the overlay's settings and their backups fails. The settings actions run
// inside the install engine's recovery entry, which hands their failures back unchanged; the
// engine names the kinds so that it needs nothing of the settings code above it.
#pragma once

namespace zel::update {

enum class BackupFailure {
  Unavailable,   // no recovery profile, or a clock before 1970
  Verification,  // a document, record or value that is invalid
  Storage,       // a file or folder that could not be opened, read or written
};

}  // namespace zel::update
