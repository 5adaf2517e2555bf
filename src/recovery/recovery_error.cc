/*
 * Turns a recovery failure into JSON text: a bare word without a reason, otherwise an object whose
 * extra keys depend on the reason.
 */
#include "recovery/recovery_error.h"

#include <algorithm>

#include "records/json_writer.h"

namespace zel::recovery {

std::string recovery_error_serialize(const RecoveryFailure& failure) {
  const std::string_view word = kRecoveryErrorWords.to_string(failure.error);
  records::JsonWriter writer;
  if (!failure.reason) {
    writer.string(word);
  } else {
    writer.begin_object();
    writer.key("error");
    writer.string(word);
    writer.key("reason");
    writer.string(kRefusalReasonWords.to_string(*failure.reason));
    if (*failure.reason == RefusalReason::Strangers) {
      // Never above the list's size, so the subtraction for the remainder cannot wrap.
      const std::size_t named = std::min(failure.entries.size(), kRefusalEntriesMax);
      writer.key("entries");
      writer.begin_array();
      for (std::size_t i = 0; i < named; ++i) writer.string(failure.entries[i]);
      writer.end_array();
      // Adds entries cut off here to those the caller already left out: 3 counted before and 2 cut
      // now give 5.
      const std::size_t more = failure.more + (failure.entries.size() - named);
      if (more > 0) {
        writer.key("more");
        writer.unsigned_integer(more);
      }
    }
    // An empty folder leaves the key out.
    if ((*failure.reason == RefusalReason::ReadOnly || *failure.reason == RefusalReason::NoSpace) &&
        !failure.folder.empty()) {
      writer.key("folder");
      writer.string(failure.folder);
    }
    if (*failure.reason == RefusalReason::ProcessLimit) {
      writer.key("limit");
      // A failure that carries no limit is written as open files, so this reason always has its
      // key.
      writer.string(update::kProcessLimitWords.to_string(failure.limit.value_or(update::ProcessLimit::OpenFiles)));
    }
    writer.end_object();
  }
  auto text = std::move(writer).take_text();
  // An entry name that is not UTF-8 cannot be written; the word alone still tells the failure.
  if (!text) return "\"" + std::string(word) + "\"";
  return std::move(*text);
}

}  // namespace zel::recovery
