// A valid installed identity and its exact text, shared by the tests of the records
// that embed one.
#pragma once

#include <string>

#include "records/installed_identity.h"

namespace zel::records::testing {

inline const std::string kDigestA(64, 'a');
inline const std::string kDigestB(64, 'b');

inline InstalledIdentity sample_identity(std::uint64_t release_sequence = 7, std::string version = "1.2.3") {
  return {"corvane-overlay", std::move(version), release_sequence, kDigestA, 1024, {1, 2}};
}

inline const std::string kSampleIdentityText =
    R"({"productId":"corvane-overlay","version":"1.2.3","releaseSequence":7,"sha256":")" + kDigestA +
    R"(","byteLength":1024,"fileIdentity":{"volumeSerialNumber":1,"fileIndex":2}})";

template <class T>
std::string error_text(const RecordResult<T>& result) {
  return result ? std::string("<read>") : result.error().message;
}

}  // namespace zel::records::testing
