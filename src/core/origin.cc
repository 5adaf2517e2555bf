#include "core/origin.h"

#include <cstdio>

namespace zel {

namespace {

// The file below the source tree's top folder ("src/update/staging.cc" -> "update/staging.cc").
std::string_view tree_path(std::string_view file) {
  const std::size_t top = file.rfind("/src/");
  if (top != std::string_view::npos) return file.substr(top + 5);
  if (file.starts_with("src/")) return file.substr(4);
  const std::size_t slash = file.rfind('/');
  return slash == std::string_view::npos ? file : file.substr(slash + 1);
}

// "std::expected<A, B> zel::update::f(const X&, int)" -> "zel::update::f"; a name that does not
// end in a parameter list (a lambda's) stays whole.
std::string_view function_path(std::string_view function) {
  if (function.empty() || function.back() != ')') return function;
  int depth = 0;
  std::size_t open = std::string_view::npos;
  for (std::size_t i = function.size(); i-- > 0;) {
    if (function[i] == ')') ++depth;
    if (function[i] == '(' && --depth == 0) {
      open = i;
      break;
    }
  }
  if (open == std::string_view::npos) return function;
  std::string_view name = function.substr(0, open);
  depth = 0;
  for (std::size_t i = name.size(); i-- > 0;) {
    if (name[i] == '>' || name[i] == ')') ++depth;
    if (name[i] == '<' || name[i] == '(') --depth;
    if (name[i] == ' ' && depth == 0) return name.substr(i + 1);
  }
  return name;
}

}  // namespace

std::string origin_text(const Origin& origin) {
  std::string text(tree_path(origin.where.file_name()));
  text += ':';
  text += std::to_string(origin.where.line());
  text += " in ";
  text += function_path(origin.where.function_name());
  if (!origin.reason.empty()) {
    text += " (";
    text += origin.reason;
    text += ')';
  }
  return text;
}

std::string failure_line(std::string_view what, std::string_view word, const Origin& origin) {
  std::string line = "zel: ";
  line += what;
  line += " failed: ";
  line += word;
  line += " at ";
  line += origin_text(origin);
  line += '\n';
  return line;
}

void failure_report(std::string_view what, std::string_view word, const Origin& origin) {
  const std::string line = failure_line(what, word, origin);
  // One write, so that lines of two threads do not interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace zel
