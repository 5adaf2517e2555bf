// The overlay's display heartbeat: how the overlay is currently shown and whether it receives
// live game data, packed by the overlay into one 32-bit number on one of its windows together
// with a stamp of when it wrote it. Decoding is a pure function of that number and the wall
// clock; a reading that is not recent enough is no reading. Any thread.
// (The window lookup itself is the platform layer's: os/window_property.h.)
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "records/json_writer.h"

namespace zel::launch {

// The window property that carries the heartbeat.
inline constexpr std::string_view kOverlayDisplayProperty = "Corvane.DisplayCheck.v1";

enum class OverlayVisibility : std::uint8_t { WaitingForGame = 1, GameInBackground = 2, Ready = 3, Hidden = 4 };

struct OverlayDisplay {
  OverlayVisibility visibility = OverlayVisibility::WaitingForGame;
  std::optional<bool> receiving_game_data;  // nothing when the overlay does not know
  friend bool operator==(const OverlayDisplay&, const OverlayDisplay&) = default;
};

// Bits 0-2 the visibility (1-4), bits 3-4 the game data (0 unknown, 1 receiving, 2 not), bits
// 5-31 the writer's Unix seconds modulo 2^27. Nothing for a value outside 1..2^32-1, an unknown
// code, a clock before 1970, or a stamp more than 5 s old or ahead of `unix_seconds` (ages are
// counted modulo 2^27).
std::optional<OverlayDisplay> decode_overlay_display(std::uint64_t value, std::int64_t unix_seconds);

// The running overlay's reading: the heartbeat on the first of its top-level windows that carries
// one, decoded against the wall clock now. Nothing for process 0, without an X display, or when
// no fresh reading is there. Opens its own display connection; any thread, no lock.
std::optional<OverlayDisplay> overlay_display_property_read(std::uint32_t process_id);

std::string_view overlay_visibility_word(OverlayVisibility visibility);
// {"visibility":"…","receivingGameData":true|false|null}
void write_json(records::JsonWriter& writer, const OverlayDisplay& display);

}  // namespace zel::launch
