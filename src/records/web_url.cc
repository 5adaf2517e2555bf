/*
 * Reads an http or https URL, alone or against a base, into normalised parts and writes them back
 * as text. read_web_url cleans the input and hands it to a single-use Parser, whose steps share
 * one position and one result. The scheme step chooses between an authority and a relative
 * reference, and control then runs on through the path to the query and fragment. A false from any
 * step drops the whole result. Numeric and bracketed hosts are parsed as addresses and rewritten
 * in one spelling, so equal addresses give equal host text.
 */
#include "records/web_url.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "core/utf8.h"
#include "records/ascii.h"

namespace zel::records {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_scheme_char(char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

// --- percent-encoding -------------------------------------------------------------------------

// The percent-encode sets, as predicates over one byte of UTF-8.
bool c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7e; }
bool fragment_set(unsigned char c) { return c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`'; }
bool query_set(unsigned char c) { return c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; }
bool special_query_set(unsigned char c) { return query_set(c) || c == '\''; }
bool path_set(unsigned char c) { return query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
bool userinfo_set(unsigned char c) {
  return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= ']') ||
         c == '|';
}
// Adds both slashes and the percent sign, so data put into one segment can't open another or be
// taken for an escape: "a/b%" becomes "a%2Fb%25".
bool segment_set(unsigned char c) { return path_set(c) || c == '/' || c == '\\' || c == '%'; }

// "%" is outside every set but segment_set, so escapes already in a URL pass through unchanged.
void percent_encode(std::string& out, unsigned char c, bool (*in_set)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (!in_set(c)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xf]);
}

std::string encode_all(std::string_view text, bool (*in_set)(unsigned char)) {
  std::string out;
  for (char c : text) percent_encode(out, static_cast<unsigned char>(c), in_set);
  return out;
}

// An incomplete or malformed escape stays as written, such as "%4" or "%zz". Decoding runs once,
// so "%2541" gives "%41".
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool is_single_dot(std::string_view segment) { return segment == "." || equals_ignoring_case(segment, "%2e"); }
bool is_double_dot(std::string_view segment) {
  return segment == ".." || equals_ignoring_case(segment, ".%2e") || equals_ignoring_case(segment, "%2e.") ||
         equals_ignoring_case(segment, "%2e%2e");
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

// The labels between the dots, an empty last one included.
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
  // One trailing dot is allowed, so "1.2.3.4." is still judged by its "4". An empty host is a
  // single empty label and no number.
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
  // With 1 to 4 parts, the last one fills all the bytes the others leave, so the shift is 8 to 32.
  // For "127.1" the room is 2^24.
  const std::uint64_t room = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= room) return std::nullopt;
  std::uint64_t address = numbers.back();
  // Earlier parts fill the bytes from the top: "127.1" gives (127 << 24) + 1, which is 127.0.0.1.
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

// Takes the text without its brackets. Pieces are collected from left to right, with `compress`
// holding the index just after "::"; the pieces read after it move to the end once their number is
// known.
std::optional<Ipv6> parse_ipv6(std::string_view input) {
  Ipv6 address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t i = 0;
  // Reading past the end gives '\0', which is no digit, colon or dot, so the tests below need no
  // bounds checks of their own.
  const auto at = [&](std::size_t k) { return k < input.size() ? input[k] : '\0'; };
  if (at(0) == ':') {
    if (at(1) != ':') return std::nullopt;
    i = 2;
    // The "::" takes one zero piece itself, so it can't stand for nothing: with eight written
    // pieces around it, the piece limit refuses the text.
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
      // The four decimal numbers fill two pieces, so piece 6 is the last place they can start.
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
          // A number that is 0 so far takes no further digit, which refuses leading zeros such as
          // "01".
          if (!number) number = digit;
          else if (*number == 0) return std::nullopt;
          else number = *number * 10 + digit;
          if (*number > 255) return std::nullopt;
          ++i;
        }
        // Two numbers share a piece: 192.168 gives 192 * 0x100 + 168 = 0xC0A8.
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
    // Swaps the pieces after "::" to the end, last one first, and zeros take their place. "1::2"
    // arrives with piece 3 and compress 2, so one swap moves the 2 from index 2 to index 7.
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
  // Starting at length 1 leaves a lone zero piece written as "0", and the strict comparison below
  // keeps the first of two equal runs. A start of 8 matches no index, which means no run.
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
      // Unless the run opens the address, the piece before it has already written one colon: 1,
      // six zeros and 2 give "1:" + ":" + "2".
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

bool forbidden_in_domain(unsigned char c) {
  static constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
  return c < 0x20 || c == 0x7f || kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// The host as serialised, or none when it is no host these rules take.
std::optional<std::string> parse_host(std::string_view input, const WebUrlRules& rules) {
  if (input.empty()) return std::nullopt;
  if (input.front() == '[') {
    if (!rules.ipv6_hosts || input.back() != ']') return std::nullopt;
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return ipv6_text(*address);
  }
  // Decoding comes before the character check, so an escaped delimiter such as "%2F" is refused
  // like a plain one, while "%41" becomes "a".
  std::string domain = percent_decode(input);
  for (char& c : domain) {
    const auto byte = static_cast<unsigned char>(c);
    // A name that needs international-domain mapping is outside what is read here.
    if (byte >= 0x80 || forbidden_in_domain(byte)) return std::nullopt;
    c = lower(c);
  }
  if (!rules.encoded_name_labels) {
    // The labels are lower-case by now, so "XN--" is caught too.
    for (std::string_view label : split_dots(domain))
      if (label.starts_with("xn--")) return std::nullopt;
  }
  if (ends_in_a_number(domain)) {
    const auto address = parse_ipv4(domain);
    if (!address) return std::nullopt;
    return ipv4_text(*address);
  }
  return domain;
}

// Doubles as the list of accepted schemes, since Parser::scheme refuses one that has no default
// port here.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

// The reading itself, over text already stripped of its outer blanks, tabs and line breaks.
class Parser {
 public:
  // The rules and the base are held by reference and pointer, so both must outlive run().
  Parser(std::string input, const WebUrlRules& rules, const WebUrl* base)
      : in_(std::move(input)), rules_(rules), base_(base) {}

  std::optional<WebUrl> run() {
    if (!scheme()) return std::nullopt;
    return std::move(url_);
  }

 private:
  bool at_end() const { return pos_ >= in_.size(); }
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < in_.size() ? in_[pos_ + ahead] : '\0'; }
  // A backslash counts as a slash, as browsers read it in web URLs.
  static bool slash(char c) { return c == '/' || c == '\\'; }
  bool peek_slash(std::size_t ahead = 0) const { return pos_ + ahead < in_.size() && slash(in_[pos_ + ahead]); }

  bool scheme() {
    std::size_t end = 0;
    if (!in_.empty() && is_alpha(in_[0])) {
      end = 1;
      while (end < in_.size() && is_scheme_char(in_[end])) ++end;
    }
    // The colon must directly follow scheme characters, so "a/b:c" has no scheme and is a relative
    // reference. A scheme other than http or https ends the reading even when a base is given.
    if (end > 0 && end < in_.size() && in_[end] == ':') {
      std::string scheme;
      for (std::size_t i = 0; i < end; ++i) scheme.push_back(lower(in_[i]));
      if (!default_port(scheme)) return false;
      url_.scheme = scheme;
      pos_ = end + 1;
      if (base_ != nullptr && base_->scheme == scheme) {
        if (peek_slash() && peek_slash(1)) {
          pos_ += 2;
          return authority();
        }
        // "https:page" against an https base is a path relative to that base; with no base, the
        // same text names the host "page".
        return relative();
      }
      // Web schemes always have an authority, however many slashes come before it.
      while (peek_slash()) ++pos_;
      return authority();
    }
    if (base_ == nullptr) return false;
    url_.scheme = base_->scheme;
    return relative();
  }

  // Needs a base. Two slashes bring a new authority, one slash keeps the base's authority and
  // replaces the path, and anything else starts from the base's path and query as well.
  bool relative() {
    url_.scheme = base_->scheme;
    if (peek_slash()) {
      if (peek_slash(1)) {
        pos_ += 2;
        while (peek_slash()) ++pos_;
        return authority();
      }
      copy_authority();
      return path();
    }
    copy_authority();
    url_.path = base_->path;
    url_.query = base_->query;
    // An empty reference names the base itself, with its query but without its fragment.
    if (at_end()) return true;
    if (peek() == '?') {
      ++pos_;
      return query();
    }
    if (peek() == '#') {
      ++pos_;
      return fragment();
    }
    // The reference replaces the base's last segment and its query: "c" against "/a/b?q" gives
    // "/a/c".
    url_.query.reset();
    if (!url_.path.empty()) url_.path.pop_back();
    return path();
  }

  void copy_authority() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
  }

  bool authority() {
    std::size_t end = pos_;
    while (end < in_.size() && !slash(in_[end]) && in_[end] != '?' && in_[end] != '#') ++end;
    std::string_view text = std::string_view(in_).substr(pos_, end - pos_);
    // The last "@" ends the user information. Earlier ones belong to it and are encoded, so
    // "a@b@host" has the user "a%40b" and the host "host".
    const std::size_t at = text.rfind('@');
    if (at != std::string_view::npos) {
      const std::string_view userinfo = text.substr(0, at);
      const std::size_t colon = userinfo.find(':');
      url_.username = encode_all(userinfo.substr(0, colon), userinfo_set);
      if (colon != std::string_view::npos) url_.password = encode_all(userinfo.substr(colon + 1), userinfo_set);
      text.remove_prefix(at + 1);
      if (text.empty()) return false;
    }
    // The port starts at the first ":" outside brackets.
    std::size_t colon = std::string_view::npos;
    bool in_brackets = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '[') in_brackets = true;
      if (text[i] == ']') in_brackets = false;
      if (text[i] == ':' && !in_brackets) {
        colon = i;
        break;
      }
    }
    auto host = parse_host(text.substr(0, colon), rules_);
    if (!host) return false;
    url_.host = std::move(*host);
    if (colon != std::string_view::npos) {
      const std::string_view port = text.substr(colon + 1);
      if (!std::ranges::all_of(port, is_digit)) return false;
      // A colon with nothing after it is accepted and leaves the port unset.
      if (!port.empty()) {
        std::uint32_t value = 0;
        for (char c : port) {
          value = value * 10 + static_cast<std::uint32_t>(c - '0');
          // Tested after each digit, so a long row of digits can't overflow the 32-bit value.
          if (value > 65'535) return false;
        }
        // A default port is left out, so an https URL with ":443" equals the same one without it.
        if (value != default_port(url_.scheme)) url_.port = static_cast<std::uint16_t>(value);
      }
    }
    pos_ = end;
    return path();
  }

  // From the path's start: segments up to "?" or "#", each closed by "/" or "\".
  bool path() {
    // The opening slash is only a separator: "/a/" is stored as "a" and "", and an empty path as
    // one empty segment, which path_text writes as "/".
    if (peek_slash()) ++pos_;
    std::string buffer;
    for (;;) {
      const bool end = at_end() || peek() == '?' || peek() == '#';
      if (end || slash(peek())) {
        const bool closed_by_slash = !end;
        if (is_double_dot(buffer)) {
          if (!url_.path.empty()) url_.path.pop_back();
          // A final dot segment names a folder, so an empty segment keeps the closing slash:
          // "/a/b/.." becomes "/a/".
          if (!closed_by_slash) url_.path.emplace_back();
        } else if (is_single_dot(buffer)) {
          if (!closed_by_slash) url_.path.emplace_back();
        } else {
          url_.path.push_back(buffer);
        }
        buffer.clear();
        if (end) break;
        ++pos_;
        continue;
      }
      percent_encode(buffer, static_cast<unsigned char>(peek()), path_set);
      ++pos_;
    }
    if (at_end()) return true;
    if (peek() == '?') {
      ++pos_;
      return query();
    }
    ++pos_;
    return fragment();
  }

  bool query() {
    std::string out;
    while (!at_end() && peek() != '#') percent_encode(out, static_cast<unsigned char>(in_[pos_++]), special_query_set);
    // Set even when empty, so a bare "?" stays distinct from having no query.
    url_.query = std::move(out);
    if (at_end()) return true;
    ++pos_;
    return fragment();
  }

  bool fragment() {
    url_.fragment = encode_all(std::string_view(in_).substr(pos_), fragment_set);
    pos_ = in_.size();
    return true;
  }

  std::string in_;
  std::size_t pos_ = 0;
  const WebUrlRules& rules_;
  const WebUrl* base_;
  WebUrl url_;
};

}  // namespace

std::string WebUrl::path_text() const {
  std::string out;
  for (const std::string& segment : path) {
    out.push_back('/');
    out += segment;
  }
  return out.empty() ? "/" : out;
}

std::string WebUrl::serialize() const {
  std::string out = scheme + "://";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out.push_back('@');
  }
  out += host;
  if (port) out += ":" + std::to_string(*port);
  out += path_text();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<WebUrl> read_web_url(std::string_view input, const WebUrlRules& rules, const WebUrl* base) {
  // Without `utf8_only`, bytes from 0x80 up that stand outside the host are percent-encoded one by
  // one, well-formed or not.
  if (rules.utf8_only && !is_valid_utf8(input)) return std::nullopt;
  // What a browser keeps of the text: no C0 controls or spaces at either end, no tab or line
  // break anywhere.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string cleaned;
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  return Parser(std::move(cleaned), rules, base).run();
}

// Expects a host as parse_host writes it; "LOCALHOST" or "[0:0:0:0:0:0:0:1]" would not match. The
// number test keeps out names such as "127.example".
bool is_loopback_host(std::string_view host) {
  // A name ending in a number is read as an address, so such a host is dotted IPv4 here.
  return host == "localhost" || host == "[::1]" || (ends_in_a_number(host) && host.starts_with("127."));
}

std::string encode_path_segment(std::string_view segment) { return encode_all(segment, segment_set); }

}  // namespace zel::records
