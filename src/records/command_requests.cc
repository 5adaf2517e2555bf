#include "records/command_requests.h"

#include "records/unicode_text.h"

namespace zel::records {
namespace {

template <class T>
RecordResult<T> read_as(JsonView value) {
  T out{};
  if (auto read = read_value(value, out); !read) return unexpected(std::move(read).error());
  return out;
}

bool within_limits(const WireRequest& request) {
  return !request.email.empty() && request.email.size() <= kMaxLoginEmailBytes && is_trimmed(request.email) &&
         !request.password.empty() && request.password.size() <= kMaxLoginPasswordBytes;
}

}  // namespace

RecordResult<ProductKey> read_product_key(JsonView value) { return read_enum<ProductKey>(value); }

RecordResult<Action> read_action(JsonView value) { return read_enum<Action>(value); }

RecordResult<ManagedJobRequest> read_managed_job_request(JsonView value) { return read_as<ManagedJobRequest>(value); }

RecordResult<ManagedReadRequest> read_managed_read_request(JsonView value) {
  return read_as<ManagedReadRequest>(value);
}

RecordResult<WireRequest> read_wire_request(JsonView value) {
  auto request = read_as<WireRequest>(value);
  if (!request) return request;
  if (!within_limits(*request)) {
    // The password goes first, over its whole capacity; the message names nothing sent.
    request->password.clear();
    request->email = std::string();
    return unexpected(RecordError{RecordErrorKind::InvalidValue, "invalid launcher login request"});
  }
  return request;
}

}  // namespace zel::records
