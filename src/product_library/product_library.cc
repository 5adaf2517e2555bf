#include "product_library/product_library.h"

#include "auth/authorized_session.h"
#include "auth/sign_in_commands.h"
#include "platform/client/platform_client.h"
#include "records/json_writer.h"

namespace zel::catalog {

using platform::PlatformError;
using platform::PlatformErrorKind;

namespace {

// The one exchange: GET with the bearer token, the whole body read within the cap before the
// status is looked at. The body stays in the client's wiping buffer.
Result<records::ProductLibrary, PlatformError> fetch_library(const platform::PlatformClient& client,
                                                             const SecureString& access_token, std::stop_token stop) {
  auto started = client.start(platform::HttpMethod::Get, platform::Client::Api, {"v1", "launcher", "library"});
  if (!started) return unexpected(std::move(started).error());
  auto ready = platform::platform_bearer(std::move(*started), access_token.bytes().span());
  if (!ready) return unexpected(std::move(ready).error());
  auto response = client.send(std::move(*ready), platform::SendFailures::AllTransport, std::move(stop));
  if (!response) return unexpected(std::move(response).error());
  if (response->status != 200) return unexpected(PlatformError::unexpected_status(response->status, std::nullopt));
  if (!response->is_json) return unexpected(PlatformErrorKind::InvalidResponse);
  auto library = records::read_product_library(response->body.text());
  if (!library) return unexpected(PlatformErrorKind::InvalidResponse);
  return std::move(*library);
}

}  // namespace

std::string serialize_product_library_result(const ProductLibraryStatus& status) {
  records::JsonWriter writer;
  writer.begin_object();
  writer.key("status");
  if (const auto* library = std::get_if<records::ProductLibrary>(&status)) {
    writer.string("ready");
    writer.key("library");
    records::write_value(writer, *library);
  } else {
    writer.string(kLibraryRefusalWords.to_string(std::get<LibraryRefusal>(status)));
  }
  writer.end_object();
  // A checked library holds only fixed texts, so the writer has nothing to refuse.
  return std::move(writer).take_text().value_or(R"({"status":"invalidResponse"})");
}

namespace {

// The read under the session lock, from the generation test on; g was read before the wait.
ProductLibraryStatus read_locked(const auth::AuthService& service, auth::AuthState& state, std::uint64_t g,
                                 std::stop_token stop) {
  const auth::SessionGeneration& generation = service.generation();
  if (!generation.current(g)) return LibraryRefusal::Stale;
  // A session that an offline start kept in the vault for the restore is not held here: the
  // read asks for a sign-in, as the account workspace does, and leaves the kept one alone.
  if (!state.holds_session_of(g) || !auth::is_signed_in(state.status) || !state.access_token) {
    return LibraryRefusal::AuthRequired;
  }

  if (auto authorized = auth::authorized_session(service, state, stop); !authorized) {
    return authorized.error() == auth::LauncherAuthStatus::Unavailable ? LibraryRefusal::SessionUnavailable
                                                                       : LibraryRefusal::AuthRequired;
  }
  if (!generation.current(g)) return LibraryRefusal::Stale;
  if (!state.access_token) return LibraryRefusal::AuthRequired;

  auto library = fetch_library(service.platform(), *state.access_token, std::move(stop));
  // An answer for a session that has since been replaced or ended is dropped; above all, a
  // refusal must not end the newer session.
  if (!generation.current(g)) return LibraryRefusal::Stale;
  if (library) return std::move(*library);
  const PlatformError& error = library.error();
  switch (error.kind) {
    case PlatformErrorKind::ResponseTooLarge:
    case PlatformErrorKind::InvalidResponse:
      return LibraryRefusal::InvalidResponse;
    case PlatformErrorKind::UnexpectedStatus:
      if (auth::is_refusal(error)) {
        const auto status = auth::auth_session_discard(service, state, auth::LauncherAuthStatus::Denied);
        return status == auth::LauncherAuthStatus::Unavailable ? LibraryRefusal::Storage : LibraryRefusal::AuthRequired;
      }
      return LibraryRefusal::Network;
    case PlatformErrorKind::InvalidOrigin:
    case PlatformErrorKind::InsecureOrigin:
    case PlatformErrorKind::InvalidRequest:
    case PlatformErrorKind::Transport:
    case PlatformErrorKind::Connection:
      return LibraryRefusal::Network;
  }
  return LibraryRefusal::Network;
}

}  // namespace

LibraryStep product_library_step(std::string_view window_label, const std::shared_ptr<auth::AuthService>& auth) {
  if (window_label != auth::kLauncherWindowLabel) return LibraryStep::answered(LibraryRefusal::AuthRequired);
  if (!auth) return LibraryStep::answered(LibraryRefusal::SessionUnavailable);
  LibraryStep step;
  step.service = auth;
  // Read before waiting, so a sign-out that runs while this call waits is seen as stale.
  const std::uint64_t g = auth->generation().value();
  step.locked = [service = auth, g](auth::AuthState& state, std::stop_token stop) {
    return read_locked(*service, state, g, std::move(stop));
  };
  // Only a stop request ends the wait: the call was abandoned and its answer goes nowhere.
  step.abandoned = ProductLibraryStatus(LibraryRefusal::Stale);
  return step;
}

ProductLibraryStatus product_library_execute(std::string_view window_label,
                                             const std::shared_ptr<auth::AuthService>& auth, std::stop_token stop) {
  return auth::run_session_step(product_library_step(window_label, auth), std::move(stop));
}

std::string product_library_read(std::string_view window_label, const std::shared_ptr<auth::AuthService>& auth,
                                 std::stop_token stop) {
  return serialize_product_library_result(product_library_execute(window_label, auth, std::move(stop)));
}

}  // namespace zel::catalog
