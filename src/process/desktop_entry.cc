/*
 * Converts a double-quoted path to an Exec value and back, and finds or removes keys in
 * desktop-entry text. Escaping has two layers, argument quoting inside string escaping, and
 * command_line_of undoes them in the reverse order. Lookup and removal both use lines_of, so they
 * agree on which lines belong to the group.
 */
#include "process/desktop_entry.h"

#include <array>
#include <vector>

namespace zel::process {
namespace {

constexpr std::string_view kGroup = "[Desktop Entry]";
constexpr std::array<std::string_view, 2> kSwitchOffKeys = {"Hidden", "X-GNOME-Autostart-enabled"};

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The views point into the text given to lines_of, so a Line is valid only while that text lives.
struct Line {
  std::string_view text;  // without its line feed
  bool in_group = false;  // inside "[Desktop Entry]"
  std::string_view key;   // empty for headers, comments and lines without '='
  std::string_view value;
};

// The lines of the text with the group each belongs to and, for "key=value" lines, their
// key and value (blanks around '=' allowed, as the format permits).
std::vector<Line> lines_of(std::string_view text) {
  std::vector<Line> lines;
  bool in_group = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    Line line{text.substr(0, end)};
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.text.starts_with('[')) {
      // The header must match exactly; a trailing blank or carriage return makes it another group.
      in_group = line.text == kGroup;
    } else if (!line.text.starts_with('#')) {
      // The first '=' splits the line, so "Exec=a=b" has the key "Exec" and the value "a=b".
      const std::size_t equals = line.text.find('=');
      if (equals != std::string_view::npos) {
        line.key = trim_blanks(line.text.substr(0, equals));
        line.value = trim_blanks(line.text.substr(equals + 1));
      }
    }
    line.in_group = in_group && !line.text.starts_with('[');
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

std::optional<std::string> exec_value_of(std::string_view command_line) {
  // Three characters are two quotes and a path of at least one; a lone quote would otherwise pass
  // as both front and back.
  if (command_line.size() < 3 || command_line.front() != '"' || command_line.back() != '"') return std::nullopt;
  const std::string_view path = command_line.substr(1, command_line.size() - 2);
  // The length 5 is given because the set ends in NUL, which a plain string literal would lose.
  if (path.find_first_of(std::string_view("\"=\n\r\0", 5)) != std::string_view::npos) return std::nullopt;

  std::string value = "\"";
  // For example, a$b is written as a\\$b: undoing the string escape gives a\$b, and undoing the
  // quoting gives a$b. One backslash becomes four in the same way.
  for (const char c : path) {
    switch (c) {
      case '`':
      case '$':
        value += "\\\\";  // quoted-argument escape, itself string-escaped
        value += c;
        break;
      case '\\':
        value += "\\\\\\\\";  // quoted-argument escape, then string escape of both
        break;
      case '\t':
        value += "\\t";
        break;
      case '%':
        value += "%%";
        break;
      default:
        value += c;
    }
  }
  value += '"';
  return value;
}

std::optional<std::string> command_line_of(std::string_view exec_value) {
  // String escapes and field codes first: neither can produce the other's characters.
  std::string plain;
  for (std::size_t i = 0; i < exec_value.size(); ++i) {
    const char c = exec_value[i];
    if (c == '\\') {
      if (++i == exec_value.size()) return std::nullopt;
      switch (exec_value[i]) {
        case 's': plain += ' '; break;
        case 'n': plain += '\n'; break;
        case 't': plain += '\t'; break;
        case 'r': plain += '\r'; break;
        case '\\': plain += '\\'; break;
        default: return std::nullopt;
      }
    } else if (c == '%' && i + 1 < exec_value.size() && exec_value[i + 1] == '%') {
      // "%%" becomes '%'; a single '%', as in "%u", is kept as written.
      plain += '%';
      ++i;
    } else {
      plain += c;
    }
  }
  // A value not enclosed in quotes has no second layer to undo and is returned after the first
  // pass.
  if (plain.size() < 2 || plain.front() != '"' || plain.back() != '"') return plain;

  std::string line = "\"";
  const std::string_view inner = std::string_view(plain).substr(1, plain.size() - 2);
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '"') return std::nullopt;  // an unescaped quote would end the argument
    if (inner[i] != '\\') {
      line += inner[i];
      continue;
    }
    if (++i == inner.size()) return std::nullopt;
    const char escaped = inner[i];
    if (escaped != '"' && escaped != '`' && escaped != '$' && escaped != '\\') return std::nullopt;
    line += escaped;
  }
  line += '"';
  return line;
}

std::optional<std::string> desktop_entry_value(std::string_view text, std::string_view key) {
  // The first matching line in the group wins, even if its value is empty.
  for (const Line& line : lines_of(text))
    if (line.in_group && line.key == key) return std::string(line.value);
  return std::nullopt;
}

bool desktop_entry_switched_off(std::string_view text) {
  // The comparison is exact: "True" does not count, and a missing key leaves the entry switched
  // on.
  return desktop_entry_value(text, "Hidden") == "true" ||
         desktop_entry_value(text, "X-GNOME-Autostart-enabled") == "false";
}

std::string without_switch_off_keys(std::string_view text) {
  std::string kept;
  for (const Line& line : lines_of(text)) {
    // Every occurrence goes, since a later duplicate would otherwise become the first match. The
    // same key in another group stays.
    if (line.in_group && (line.key == kSwitchOffKeys[0] || line.key == kSwitchOffKeys[1])) continue;
    kept += line.text;
    kept += '\n';
  }
  return kept;
}

}  // namespace zel::process
