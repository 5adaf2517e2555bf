#include "update/web_url.h"

#include <algorithm>
#include <array>

#include "core/utf8.h"
#include "platform/client/platform_url.h"

namespace zel::update {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }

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

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

bool is_single_dot(std::string_view s) { return s == "." || equals_ignoring_case(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

bool forbidden_domain_byte(unsigned char c) {
  static constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
  return c < 0x20 || c == 0x7f || kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

std::optional<std::string> parse_host(std::string_view input) {
  if (input.empty()) return std::nullopt;
  if (input.front() == '[') return std::nullopt;  // IPv6 literals are outside this subset
  const std::string decoded = percent_decode(input);
  std::string domain;
  for (char c : decoded) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;  // international domains: outside
    domain.push_back(lower(c));
  }
  for (std::string_view label : platform::host_labels(domain))
    if (label.size() >= 4 && label.substr(0, 4) == "xn--") return std::nullopt;  // punycode: outside
  if (domain.empty() || std::ranges::any_of(domain, [](char c) { return forbidden_domain_byte(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  if (platform::host_ends_in_a_number(domain)) return platform::ipv4_host_text(domain);
  return domain;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

class Parser {
 public:
  Parser(std::string input, const WebUrl* base) : in_(std::move(input)), base_(base) {}

  std::optional<WebUrl> run() {
    if (!scheme()) return std::nullopt;
    return std::move(url_);
  }

 private:
  bool at_end() const { return pos_ >= in_.size(); }
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < in_.size() ? in_[pos_ + ahead] : '\0'; }
  bool slash(char c) const { return c == '/' || c == '\\'; }
  bool peek_slash(std::size_t ahead = 0) const { return pos_ + ahead < in_.size() && slash(in_[pos_ + ahead]); }

  bool scheme() {
    std::size_t end = 0;
    if (!in_.empty() && is_alpha(in_[0])) {
      end = 1;
      while (end < in_.size() && (is_alpha(in_[end]) || is_digit(in_[end]) || in_[end] == '+' || in_[end] == '-' ||
                                  in_[end] == '.'))
        ++end;
    }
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
        return relative();
      }
      while (peek_slash()) ++pos_;
      return authority();
    }
    if (base_ == nullptr) return false;
    url_.scheme = base_->scheme;
    return relative();
  }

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
    if (at_end()) return true;
    if (peek() == '?') {
      ++pos_;
      return query();
    }
    if (peek() == '#') {
      ++pos_;
      return fragment();
    }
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
    const std::size_t at = text.rfind('@');
    if (at != std::string_view::npos) {
      const std::string_view userinfo = text.substr(0, at);
      const std::size_t colon = userinfo.find(':');
      url_.username = encode_all(userinfo.substr(0, colon), userinfo_set);
      if (colon != std::string_view::npos) url_.password = encode_all(userinfo.substr(colon + 1), userinfo_set);
      text.remove_prefix(at + 1);
      if (text.empty()) return false;
    }
    const std::size_t colon = text.find(':');
    auto host = parse_host(text.substr(0, colon));
    if (!host) return false;
    url_.host = *host;
    if (colon != std::string_view::npos) {
      const std::string_view port = text.substr(colon + 1);
      if (!std::ranges::all_of(port, is_digit)) return false;
      if (!port.empty()) {
        std::uint32_t value = 0;
        for (char c : port) {
          value = value * 10 + static_cast<std::uint32_t>(c - '0');
          if (value > 65'535) return false;
        }
        if (value != default_port(url_.scheme)) url_.port = static_cast<std::uint16_t>(value);
      }
    }
    pos_ = end;
    return path();
  }

  // From the path's start: segments up to "?" or "#", each closed by "/" or "\".
  bool path() {
    if (peek_slash()) ++pos_;
    std::string buffer;
    for (;;) {
      const bool end = at_end() || peek() == '?' || peek() == '#';
      if (end || slash(peek())) {
        const bool closed_by_slash = !end;
        if (is_double_dot(buffer)) {
          if (!url_.path.empty()) url_.path.pop_back();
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

WebOrigin origin_of(const WebUrl& url) { return {url.scheme, url.host, url.port}; }

std::optional<WebUrl> parse_web_url(std::string_view input, const WebUrl* base) {
  if (!is_valid_utf8(input)) return std::nullopt;
  while (!input.empty() && is_c0_or_space(static_cast<unsigned char>(input.front()))) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(static_cast<unsigned char>(input.back()))) input.remove_suffix(1);
  std::string cleaned;
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  return Parser(std::move(cleaned), base).run();
}

}  // namespace zel::update
