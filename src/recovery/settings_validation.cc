/*
 * Decides whether a parsed settings document matches a fixed schema, written below as key lists
 * separated by spaces. A whole document goes through overlay_settings_check: the top-level keys
 * first, then the sections, the two nested objects, the elements of the two arrays, and last a
 * walk over the paths that settles where nesting may occur. Later steps dereference keys the first
 * has proved present, so the order matters. Snapshots and portable settings share that check: one
 * adds the required machine keys to a copy, the other erases the machine keys once it has passed.
 */
#include "recovery/settings_validation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace zel::recovery {

using records::JsonValue;

namespace {

constexpr double kMaxMagnitude = 1'000'000;
constexpr std::size_t kMaxTextBytes = 512;
constexpr std::size_t kMaxWidgets = 128;
constexpr std::size_t kMaxTimers = 32;
constexpr std::size_t kMaxMetrics = 6;
constexpr std::uint64_t kMaxInteger = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kDefaultGsiPort = 31978;

// Shared by both directions: portable_settings_from_bytes erases exactly the keys that
// snapshot_settings_check refuses, so what the first returns passes the second.
constexpr std::array<std::string_view, 3> kMachineKeys{"editMode", "localGsiPort", "dotaPath"};

constexpr std::string_view kTopAllowed =
    "editMode editModeHotkey language snapGrid localGsiPort dotaPath widgets timers economyMetrics timerSettings "
    "notifications builds meta counterpick presentation";
constexpr std::string_view kTopRequired = "editMode snapGrid localGsiPort widgets timers notifications";

struct ObjectRule {
  std::string_view key;
  std::string_view allowed;
  std::string_view required;
};
// A new section also needs its name in kTopAllowed and its path in kObjectPaths; without the path
// the final walk refuses it. An empty required list lets {} pass.
constexpr std::array<ObjectRule, 7> kSectionRules{{
    {"editModeHotkey", "code label ctrl shift alt", "code label ctrl shift alt"},
    {"notifications",
     "enabled durationMs duration opacity backgroundOpacity iconSize textScale volume sound x y", "opacity sound x y"},
    {"timerSettings", "iconStyle syncAppearance syncGeometry snapTogether countdownBackdrop layout", ""},
    {"builds", "sections visibilityMode neutralTimingMode holdKey holdKeyLabel", ""},
    {"meta", "initialVisibility hotKey hotKeyLabel", ""},
    {"counterpick", "enabled showHint", ""},
    {"presentation", "fullscreenCompatibilityEnabled hideWhenDotaInactive", ""},
}};
constexpr ObjectRule kLayoutRule{"layout", "startX startY columns gapX gapY width height", ""};
constexpr ObjectRule kSectionsRule{"sections", "skillBuild talents startingItems coreItems situational neutralItems", ""};
constexpr std::string_view kWidgetAllowed =
    "widgetId type timerId x y width height baseWidth baseHeight opacity backgroundOpacity borderOpacity "
    "shadowStrength iconSize textScale scale locked visible";
constexpr std::string_view kWidgetRequired = "widgetId type x y width height opacity scale locked visible";
constexpr std::string_view kTimerAllowed =
    "id label icon startAtSeconds periodSeconds enabled notificationEnabled notificationSeconds";
constexpr std::string_view kTimerRequired = "id label icon startAtSeconds periodSeconds enabled notificationSeconds";

// The class of a value depends on the key name alone, wherever the key stands: width is a count in
// a widget and in the layout. A new plain key must join one of these lists, because fits_class
// accepts any kind of value for a name it finds in none.
constexpr std::string_view kBooleanKeys =
    "editMode ctrl shift alt enabled showHint fullscreenCompatibilityEnabled hideWhenDotaInactive locked visible "
    "notificationEnabled syncAppearance syncGeometry snapTogether countdownBackdrop sound skillBuild talents "
    "startingItems coreItems situational neutralItems";
constexpr std::string_view kTextKeys =
    "code label language dotaPath widgetId type timerId id icon iconStyle visibilityMode neutralTimingMode holdKey "
    "holdKeyLabel initialVisibility hotKey hotKeyLabel";
constexpr std::string_view kNumberKeys = "opacity backgroundOpacity borderOpacity shadowStrength textScale scale volume";
constexpr std::string_view kIntegerKeys = "x y startAtSeconds periodSeconds notificationSeconds startX startY gapX gapY";
constexpr std::string_view kCountKeys =
    "snapGrid localGsiPort width height baseWidth baseHeight iconSize columns duration durationMs";
constexpr std::string_view kNullableKeys = "timerId dotaPath";
constexpr std::array<std::string_view, 6> kMetricWords{"kd", "gpm", "xpm", "kda", "netWorth", "lastHitsDenies"};

constexpr std::array<std::string_view, 9> kObjectPaths{
    "/meta",          "/builds",        "/counterpick",     "/presentation",        "/timerSettings",
    "/notifications", "/editModeHotkey", "/builds/sections", "/timerSettings/layout"};

// The key lists are ASCII; Unicode white space beyond ASCII never occurs in them.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Calls visit on each run of non-space characters until it returns false, and answers whether the
// end was reached. An empty text therefore answers true, which is how an empty required list
// demands nothing.
template <class Visit>
bool each_word(std::string_view text, Visit&& visit) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t end = i;
    while (end < text.size() && !is_space(text[end])) ++end;
    if (end > i && !visit(text.substr(i, end - i))) return false;
    i = end;
  }
  return true;
}

// The visitor stops at a match, so a stopped walk means found: looking for y in "x y", x goes on,
// y stops, and the negation gives true. Whole words are compared, so hotKey does not match
// hotKeyLabel.
bool has_word(std::string_view text, std::string_view word) {
  return !each_word(text, [&](std::string_view w) { return w != word; });
}

bool is_non_negative_integer(const JsonValue& value) {
  return value.is_unsigned() && value.unsigned_value() <= kMaxInteger;
}

bool is_integer(const JsonValue& value) {
  return is_non_negative_integer(value) || value.kind() == JsonValue::Kind::Negative;
}

bool fits_class(std::string_view key, const JsonValue& value) {
  if (has_word(kBooleanKeys, key)) return value.is_boolean();
  if (has_word(kTextKeys, key)) return value.is_string() || (value.is_null() && has_word(kNullableKeys, key));
  if (has_word(kNumberKeys, key)) return value.is_number();
  if (has_word(kIntegerKeys, key)) return is_integer(value);
  if (has_word(kCountKeys, key)) return is_non_negative_integer(value);
  return true;
}

// Objects and arrays pass here and get their own checks later. Null is settled first, so a null
// section or a null opacity already fails at this point.
bool entry_bounded(std::string_view key, const JsonValue& value) {
  if (value.is_null()) return has_word(kNullableKeys, key);
  if (value.is_number()) {
    // Both ends are included: 1000000 and -1000000 pass, 1000000.5 does not.
    const double number = value.number();
    return std::isfinite(number) && std::fabs(number) <= kMaxMagnitude;
  }
  if (value.is_string()) {
    const std::string& text = value.string();
    // JSON can spell a zero byte as an escape, so a parsed text may contain one even when the file
    // does not.
    return text.size() <= kMaxTextBytes && text.find('\0') == std::string::npos;
  }
  return true;
}

bool scalar(const JsonValue& value) {
  return value.is_null() || value.is_boolean() || value.is_number() || value.is_string();
}

bool elements_pass(const JsonValue* array, std::size_t max, std::string_view allowed, std::string_view required) {
  if (array == nullptr || !array->is_array() || array->size() > max) return false;
  return std::all_of(array->elements().begin(), array->elements().end(),
                     [&](const JsonValue& element) { return settings_object_check(element, allowed, required); });
}

}  // namespace

std::optional<JsonValue> settings_value_from_text(std::string_view text) {
  auto document = records::parse_json_value(text);
  if (!document) return std::nullopt;
  return std::move(*document);
}

// Three passes: unknown keys, missing keys, then the values. Callers count on the second, since
// after a true answer they dereference find() for required keys.
bool settings_object_check(const JsonValue& value, std::string_view allowed, std::string_view required) {
  if (!value.is_object()) return false;
  for (const auto& [key, _] : value.members())
    if (!has_word(allowed, key)) return false;
  if (!each_word(required, [&](std::string_view word) { return value.contains(word); })) return false;
  for (const auto& [key, entry] : value.members())
    if (!entry_bounded(key, entry) || !fits_class(key, entry)) return false;
  return true;
}

// Builds each path from its parent, so layout inside timerSettings becomes /timerSettings/layout.
// Objects are entered only at paths in kObjectPaths, and each step lengthens the path, so the
// fixed list also bounds the recursion.
bool settings_structure_check(const JsonValue& value, std::string_view path) {
  if (!value.is_object()) return true;
  for (const auto& [key, entry] : value.members()) {
    const std::string at = std::string(path) + "/" + key;
    if (at == "/economyMetrics") {
      if (!entry.is_array() || entry.size() > kMaxMetrics) return false;
      for (const JsonValue& word : entry.elements()) {
        if (!word.is_string() ||
            std::find(kMetricWords.begin(), kMetricWords.end(), word.string()) == kMetricWords.end())
          return false;
      }
    } else if (entry.is_array()) {
      if (at != "/timers" && at != "/widgets") return false;
      for (const JsonValue& element : entry.elements()) {
        if (!element.is_object()) return false;
        for (const auto& [_, inner] : element.members())
          if (!scalar(inner)) return false;
      }
    } else if (entry.is_object()) {
      if (std::find(kObjectPaths.begin(), kObjectPaths.end(), at) == kObjectPaths.end()) return false;
      if (!settings_structure_check(entry, at)) return false;
    } else if (at == "/timers" || at == "/widgets") {
      return false;
    }
  }
  return true;
}

bool overlay_settings_check(const JsonValue& document) {
  // The key list for notifications admits both names, so it cannot refuse a document that gives
  // both at once; either one alone, or neither, passes.
  if (const JsonValue* notifications = document.find("notifications");
      notifications && notifications->is_object() && notifications->contains("duration") &&
      notifications->contains("durationMs"))
    return false;
  if (!settings_object_check(document, kTopAllowed, kTopRequired)) return false;
  if (!document.find("editMode")->is_boolean() || !is_non_negative_integer(*document.find("snapGrid"))) return false;
  const JsonValue& port = *document.find("localGsiPort");
  // As a count 0 would pass, so the lower bound is tested here: 1 and 65535 pass, 0 and 65536
  // fail.
  if (!is_non_negative_integer(port) || port.unsigned_value() < 1 || port.unsigned_value() > 65'535) return false;
  for (const ObjectRule& rule : kSectionRules) {
    if (const JsonValue* section = document.find(rule.key);
        section && !settings_object_check(*section, rule.allowed, rule.required))
      return false;
  }
  // settings_object_check does not descend, so the objects one level deeper need a call of their
  // own. Their parents, where present, are known to be objects from the loop above.
  for (const auto& [parent, rule] : {std::pair{"timerSettings", kLayoutRule}, std::pair{"builds", kSectionsRule}}) {
    if (const JsonValue* inner = document.find(parent) ? document.find(parent)->find(rule.key) : nullptr;
        inner && !settings_object_check(*inner, rule.allowed, rule.required))
      return false;
  }
  if (!elements_pass(document.find("widgets"), kMaxWidgets, kWidgetAllowed, kWidgetRequired)) return false;
  if (!elements_pass(document.find("timers"), kMaxTimers, kTimerAllowed, kTimerRequired)) return false;
  // The walk is also the only place where the words in economyMetrics and their number are
  // checked.
  return settings_structure_check(document, "");
}

bool snapshot_settings_check(const JsonValue& value) {
  if (!value.is_object()) return false;
  for (std::string_view key : kMachineKeys)
    if (value.contains(key)) return false;
  // The copy receives the two machine keys that the full check requires; dotaPath is optional and
  // is not added.
  JsonValue whole = value;
  whole.set("editMode", false);
  whole.set("localGsiPort", kDefaultGsiPort);
  return overlay_settings_check(whole);
}

std::optional<JsonValue> portable_settings_from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxSettingsBytes) return std::nullopt;
  auto document = settings_value_from_text(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!document || !document->is_object() || !overlay_settings_check(*document)) return std::nullopt;
  // Erasing has to follow the check, which requires editMode and localGsiPort to be present.
  for (std::string_view key : kMachineKeys) document->erase(key);
  return document;
}

}  // namespace zel::recovery
