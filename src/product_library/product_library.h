// The signed-in account's product library: read from the platform with the session's access
// token, checked, and answered as a status record, "ready" with the library or one of six
// reasons why there is none. A platform that refuses the token ends the session (denied).
//
// Threading: the plain forms block the calling task; the step waits for the session lock
// without a thread (auth/session_step.h). The session lock is held from the session test to the
// mapping of the answer, across the token renewal and the platform exchange. A stop request
// (the task abandoned) releases the lock.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "auth/auth_service.h"
#include "auth/session_step.h"
#include "core/enum_table.h"
#include "records/catalog_records.h"

namespace zel::catalog {

enum class LibraryRefusal { AuthRequired, Network, Storage, SessionUnavailable, InvalidResponse, Stale };

inline constexpr EnumTable<LibraryRefusal, 6> kLibraryRefusalWords{{{
    {LibraryRefusal::AuthRequired, "authRequired"},
    {LibraryRefusal::Network, "network"},
    {LibraryRefusal::Storage, "storage"},
    {LibraryRefusal::SessionUnavailable, "sessionUnavailable"},
    {LibraryRefusal::InvalidResponse, "invalidResponse"},
    {LibraryRefusal::Stale, "stale"},
}}};

// Ready with the library, or why there is none.
using ProductLibraryStatus = std::variant<records::ProductLibrary, LibraryRefusal>;

// {"status":"ready","library":{...}} or {"status":"<reason>"}.
std::string serialize_product_library_result(const ProductLibraryStatus& status);

using LibraryStep = auth::SessionStep<ProductLibraryStatus>;

// The command as a step: the caller check and the generation read are done.
LibraryStep product_library_step(std::string_view window_label, const std::shared_ptr<auth::AuthService>& auth);

// The command body. `auth` is the sign-in service of the launcher's state, null when it has
// none.
ProductLibraryStatus product_library_execute(std::string_view window_label,
                                             const std::shared_ptr<auth::AuthService>& auth,
                                             std::stop_token stop = {});

// The command's answer: the status record's JSON text.
std::string product_library_read(std::string_view window_label, const std::shared_ptr<auth::AuthService>& auth,
                                 std::stop_token stop = {});

}  // namespace zel::catalog
