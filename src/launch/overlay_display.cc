/*
 * Reads the heartbeat a running overlay leaves on one of its windows and turns it into a display
 * state, or into nothing when it is malformed or stale. The property read fetches the raw number
 * and the wall clock and passes both to the decoder, which depends on nothing else. The word
 * lookup and the JSON writer then render a decoded state for output.
 */
#include "launch/overlay_display.h"

#include <chrono>

#include "os/window_property.h"

namespace zel::launch {

namespace {

// The writer's clock may lag the reader's by this many seconds at most.
constexpr std::uint32_t kFreshSeconds = 5;
// Bits 1-26 of the difference between now and the stamp, both modulo 2^27.
constexpr std::uint32_t kAgeMask = 0x07FFFFFE;

}  // namespace

std::optional<OverlayDisplay> decode_overlay_display(std::uint64_t value, std::int64_t unix_seconds) {
  if (value == 0 || value > 0xFFFFFFFFull || unix_seconds < 0) return std::nullopt;
  const auto v = static_cast<std::uint32_t>(value);
  // The mask keeps the difference right when the 27-bit stamp rolls over, and drops bit 0. A stamp
  // of 100 read at 105 gives 4 and passes, read at 106 gives 6 and fails, and read at 99 wraps to
  // 0x07FFFFFE and fails too.
  const std::uint32_t age = (static_cast<std::uint32_t>(unix_seconds) - (v >> 5)) & kAgeMask;
  if (age > kFreshSeconds) return std::nullopt;
  const std::uint32_t visibility = v & 7;
  if (visibility < 1 || visibility > 4) return std::nullopt;
  OverlayDisplay display{static_cast<OverlayVisibility>(visibility), std::nullopt};
  // With stamp 100, the value 3211 holds visibility 3 and code 1.
  switch ((v >> 3) & 3) {
    case 0:
      break;
    case 1:
      display.receiving_game_data = true;
      break;
    case 2:
      display.receiving_game_data = false;
      break;
    default:
      return std::nullopt;
  }
  return display;
}

std::optional<OverlayDisplay> overlay_display_property_read(std::uint32_t process_id) {
  // A larger id would turn negative as a pid_t.
  if (process_id == 0 || process_id > 0x7FFFFFFFu) return std::nullopt;
  const auto value = os::read_client_window_property(static_cast<pid_t>(process_id), kOverlayDisplayProperty);
  if (!value) return std::nullopt;
  // Whole seconds since 1970, rounded down also before it (which decoding refuses).
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return decode_overlay_display(*value, std::chrono::floor<std::chrono::seconds>(since_epoch).count());
}

std::string_view overlay_visibility_word(OverlayVisibility visibility) {
  switch (visibility) {
    case OverlayVisibility::WaitingForGame:
      return "waitingForGame";
    case OverlayVisibility::GameInBackground:
      return "gameInBackground";
    case OverlayVisibility::Ready:
      return "ready";
    case OverlayVisibility::Hidden:
      return "hidden";
  }
  // Reached only by a value outside the enumeration, which decoding never yields.
  return "hidden";
}

void write_json(records::JsonWriter& writer, const OverlayDisplay& display) {
  writer.begin_object();
  writer.key("visibility");
  writer.string(overlay_visibility_word(display.visibility));
  writer.key("receivingGameData");
  if (display.receiving_game_data) {
    writer.boolean(*display.receiving_game_data);
  } else {
    writer.null();
  }
  writer.end_object();
}

}  // namespace zel::launch
