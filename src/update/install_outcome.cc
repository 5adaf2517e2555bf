/*
 * Joins an outcome's kind word and origin into text, omitting any recorded cause.
 */
#include "update/install_outcome.h"

namespace zel::update {

std::string outcome_text(const Outcome& outcome) {
  std::string text(kInstallOutcomeWords.to_string(outcome.kind()));
  text += " at ";
  text += origin_text(outcome.origin());
  return text;
}

}  // namespace zel::update
