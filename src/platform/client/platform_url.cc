#include "platform/client/platform_url.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

namespace zel::platform {
namespace {

// A URL reading that fails or gives something that is not an origin.
constexpr auto kInvalid = PlatformErrorKind::InvalidOrigin;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

// What a browser keeps of the text: no C0 controls or spaces at either end, no tab or line
// break anywhere.
std::string cleaned_input(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string out;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// --- IPv4 -------------------------------------------------------------------------------------

// One part of a numeric host: decimal, octal with a leading 0, or hexadecimal with 0x.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && lower(part[1]) == 'x') {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    const int digit = hex_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    // Anything past 2^32 is refused by the caller; stop growing long before overflow.
    value = std::min<std::uint64_t>(value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit),
                                    std::uint64_t{1} << 40);
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Whether the host's last label is numeric, which makes the whole host an IPv4 address.
bool ends_in_a_number(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::ranges::all_of(last, is_digit)) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    const auto number = ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  const std::uint64_t room = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= room) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string ipv4_text(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// --- IPv6 -------------------------------------------------------------------------------------

using Ipv6 = std::array<std::uint16_t, 8>;

std::optional<Ipv6> parse_ipv6(std::string_view input) {
  Ipv6 address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return k < input.size() ? input[k] : '\0'; };
  if (at(0) == ':') {
    if (at(1) != ':') return std::nullopt;
    i = 2;
    compress = ++piece;
  }
  while (i < input.size()) {
    if (piece == 8) return std::nullopt;
    if (at(i) == ':') {
      if (compress) return std::nullopt;
      ++i;
      compress = ++piece;
      continue;
    }
    std::uint32_t value = 0;
    std::size_t length = 0;
    while (length < 4 && hex_value(at(i)) >= 0) {
      value = value * 16 + static_cast<std::uint32_t>(hex_value(at(i)));
      ++i;
      ++length;
    }
    if (at(i) == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) return std::nullopt;
      i -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (i < input.size()) {
        std::optional<std::uint32_t> number;
        if (numbers_seen > 0) {
          if (at(i) == '.' && numbers_seen < 4) ++i;
          else return std::nullopt;
        }
        if (!is_digit(at(i))) return std::nullopt;
        while (is_digit(at(i))) {
          const std::uint32_t digit = static_cast<std::uint32_t>(at(i) - '0');
          if (!number) number = digit;
          else if (*number == 0) return std::nullopt;
          else number = *number * 10 + digit;
          if (*number > 255) return std::nullopt;
          ++i;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *number);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(i) == ':') {
      ++i;
      if (i >= input.size()) return std::nullopt;
    } else if (i < input.size()) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// Lower-case hexadecimal pieces with the first longest run of two or more zero pieces as "::".
std::string ipv6_text(const Ipv6& address) {
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t length = 0;
    while (i + length < 8 && address[i + length] == 0) ++length;
    if (length > best_length) {
      best_start = i;
      best_length = length;
    }
    i += length == 0 ? 1 : length;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    char digits[4];
    const auto end = std::to_chars(digits, digits + 4, address[i], 16).ptr;
    out.append(digits, end);
    if (i != 7) out += ':';
  }
  return out + "]";
}

// --- hosts ------------------------------------------------------------------------------------

struct Host {
  std::string text;  // as serialised: a lower-case name, dotted IPv4, or bracketed IPv6
  bool loopback = false;
};

bool is_forbidden_in_domain(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  return std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

std::optional<Host> parse_host(std::string_view input) {
  if (input.empty()) return std::nullopt;
  if (input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    constexpr Ipv6 kLoopback{0, 0, 0, 0, 0, 0, 0, 1};
    return Host{ipv6_text(*address), *address == kLoopback};
  }
  std::string domain = percent_decoded(input);
  for (char& c : domain) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || is_forbidden_in_domain(byte)) return std::nullopt;
    c = lower(c);
  }
  if (ends_in_a_number(domain)) {
    const auto address = parse_ipv4(domain);
    if (!address) return std::nullopt;
    return Host{ipv4_text(*address), (*address >> 24) == 127};
  }
  // "localhost" exactly: "localhost." and names below it are other hosts.
  const bool loopback = domain == "localhost";
  return Host{std::move(domain), loopback};
}

bool is_single_dot(std::string_view segment) { return segment == "." || equals_ignoring_case(segment, "%2e"); }

bool is_double_dot(std::string_view segment) {
  return segment == ".." || equals_ignoring_case(segment, ".%2e") || equals_ignoring_case(segment, "%2e.") ||
         equals_ignoring_case(segment, "%2e%2e");
}

// Whether the path resolves to "/" alone once "." and ".." are applied.
bool path_is_root(std::string_view path) {
  std::vector<std::string_view> segments;
  // The path starts after the host; its first "/" (or "\") belongs to no segment.
  if (!path.empty() && (path.front() == '/' || path.front() == '\\')) path.remove_prefix(1);
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find_first_of("/\\", start);
    const bool last = end == std::string_view::npos;
    const std::string_view segment = path.substr(start, last ? std::string_view::npos : end - start);
    if (is_double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(segment);
    }
    if (last) break;
    start = end + 1;
  }
  return segments.size() == 1 && segments.front().empty();
}

bool is_scheme_char(char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; }

// Bytes that cannot stand in one path segment as they are.
bool needs_encoding_in_segment(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return true;
  return std::string_view("\"#<>?`{}/%\\").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::vector<std::string_view> host_labels(std::string_view host) { return split_dots(host); }

bool host_ends_in_a_number(std::string_view host) { return ends_in_a_number(host); }

std::optional<std::string> ipv4_host_text(std::string_view host) {
  const auto address = parse_ipv4(host);
  if (!address) return std::nullopt;
  return ipv4_text(*address);
}

Result<PlatformUrl, PlatformErrorKind> PlatformUrl::parse_base(std::string_view raw) {
  const std::string input = cleaned_input(raw);
  std::string_view rest = input;

  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(rest.front()) ||
      !std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(colon), is_scheme_char)) {
    return unexpected(kInvalid);
  }
  std::string scheme(rest.substr(0, colon));
  std::ranges::transform(scheme, scheme.begin(), lower);
  // Every other scheme is refused, whether or not it would read as a URL.
  if (scheme != "https" && scheme != "http") return unexpected(kInvalid);
  rest.remove_prefix(colon + 1);

  // Web schemes always have an authority, however many slashes come before it.
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const std::size_t authority_end = rest.find_first_of("/\\?#");
  const std::string_view authority = rest.substr(0, authority_end);
  const std::string_view after_authority =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

  std::string_view host_and_port = authority;
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    host_and_port = authority.substr(at + 1);
    if (host_and_port.empty()) return unexpected(kInvalid);
    // An empty user name and password leave no credentials; anything else is refused.
    if (!userinfo.empty() && userinfo != ":") return unexpected(kInvalid);
  }

  // The port starts at the first ":" outside brackets.
  std::size_t port_colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < host_and_port.size(); ++i) {
    if (host_and_port[i] == '[') in_brackets = true;
    if (host_and_port[i] == ']') in_brackets = false;
    if (host_and_port[i] == ':' && !in_brackets) {
      port_colon = i;
      break;
    }
  }
  const auto host = parse_host(host_and_port.substr(0, port_colon));
  if (!host) return unexpected(kInvalid);

  std::optional<std::uint32_t> port;
  if (port_colon != std::string_view::npos) {
    const std::string_view digits = host_and_port.substr(port_colon + 1);
    if (!std::ranges::all_of(digits, is_digit)) return unexpected(kInvalid);
    if (!digits.empty()) {
      std::uint32_t value = 0;
      for (char c : digits) {
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return unexpected(kInvalid);
      }
      if (value != (scheme == "https" ? 443u : 80u)) port = value;
    }
  }

  // Path, then query and fragment: an origin has neither of the last two, not even empty.
  const std::size_t query_or_fragment = after_authority.find_first_of("?#");
  if (query_or_fragment != std::string_view::npos) return unexpected(kInvalid);
  if (!path_is_root(after_authority)) return unexpected(kInvalid);

  const bool plain_http = scheme == "http";
  if (plain_http && !host->loopback) return unexpected(PlatformErrorKind::InsecureOrigin);

  std::string text = scheme + "://" + host->text;
  if (port) text += ":" + std::to_string(*port);
  text += "/";
  return PlatformUrl(std::move(text), plain_http);
}

Result<std::string, PlatformErrorKind> platform_endpoint(const PlatformUrl& base,
                                                         std::span<const std::string_view> segments) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = base.text();
  bool first = true;
  for (std::string_view segment : segments) {
    if (segment.empty()) return unexpected(PlatformErrorKind::InvalidRequest);
    if (segment == "." || segment == "..") continue;
    if (!first) url += '/';
    first = false;
    for (char c : segment) {
      const auto byte = static_cast<unsigned char>(c);
      if (needs_encoding_in_segment(byte)) {
        url += '%';
        url += kHex[byte >> 4];
        url += kHex[byte & 0xF];
      } else {
        url += c;
      }
    }
  }
  return url;
}

}  // namespace zel::platform
