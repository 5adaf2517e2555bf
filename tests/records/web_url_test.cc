/*
 * Reads addresses under different rule sets and compares what is written back, then checks which
 * hosts count as loopback. The rules tests show both that a form is let in by its own rule and
 * that the other rules do not admit it.
 */
#include "records/web_url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zel::records {
namespace {

// The base set with the lenient forms off; the next three each flip one member of it.
constexpr WebUrlRules kNone{.ipv6_hosts = false, .encoded_name_labels = false, .utf8_only = true};
constexpr WebUrlRules kIpv6{.ipv6_hosts = true, .encoded_name_labels = false, .utf8_only = true};
constexpr WebUrlRules kEncodedNames{.ipv6_hosts = false, .encoded_name_labels = true, .utf8_only = true};
constexpr WebUrlRules kAnyBytes{.ipv6_hosts = false, .encoded_name_labels = false, .utf8_only = false};
constexpr WebUrlRules kAll{.ipv6_hosts = true, .encoded_name_labels = true, .utf8_only = false};

// Release addresses and the platform's base differ in exactly these rules: each input is read
// with its rule off, then on, and every other rule left as it was.
TEST(WebUrlRules, EachRuleLetsInItsOwnFormAndNothingElse) {
  struct Case {
    const char* what;
    std::string input;
    WebUrlRules rules;
    std::optional<std::string> expected;  // the address as written back, or none
  };
  // Accepted addresses come back normalized: hosts in lower case, IPv6 shortened, a raw byte 0xFF
  // as %FF. The path "\xff/.." resolves to nothing, yet is refused under the UTF-8 rule, so the
  // check covers the input and not just the result.
  const Case cases[] = {
      {"IPv6 host without the rule", "https://[::1]:8443/a", kNone, std::nullopt},
      {"IPv6 host", "https://[::1]:8443/a", kIpv6, "https://[::1]:8443/a"},
      {"IPv6 host written in full", "https://[0:0:0:0:0:0:0:1]/", kIpv6, "https://[::1]/"},
      {"IPv6 host unclosed", "https://[::1/", kIpv6, std::nullopt},
      {"IPv6 rule and an encoded name", "https://xn--bcher-kva.example/", kIpv6, std::nullopt},
      {"encoded name without the rule", "https://XN--bcher-kva.example/", kNone, std::nullopt},
      {"encoded label below a name without the rule", "https://shop.xn--p1ai/", kNone, std::nullopt},
      {"encoded name", "https://XN--bcher-kva.example/", kEncodedNames, "https://xn--bcher-kva.example/"},
      {"encoded label below a name", "https://shop.xn--p1ai/", kEncodedNames, "https://shop.xn--p1ai/"},
      {"encoded names and an IPv6 host", "https://[::1]/", kEncodedNames, std::nullopt},
      {"not UTF-8, resolved away", "https://h.example/\xff/..", kNone, std::nullopt},
      {"not UTF-8, resolved away, bytes read", "https://h.example/\xff/..", kAnyBytes, "https://h.example/"},
      {"not UTF-8 in a path, bytes read", "https://h.example/\xff", kAnyBytes, "https://h.example/%FF"},
      {"not UTF-8 in a host, bytes read", "https://h\xff.example/", kAnyBytes, std::nullopt},
      // What no rule lets in.
      {"international name", "https://b\xC3\xBC" "cher.example/", kAll, std::nullopt},
      {"another scheme", "ftp://h.example/", kAll, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto url = read_web_url(c.input, c.rules);
    // Stops at a mismatch, so that the expected text is read only where there is one.
    ASSERT_EQ(url.has_value(), c.expected.has_value()) << (url ? url->serialize() : "none");
    if (url) {
      EXPECT_EQ(url->serialize(), *c.expected);
    }
  }
}

TEST(WebUrlHost, LoopbackIsThisMachineAndNothingThatLooksLikeIt) {
  const std::pair<const char*, bool> cases[] = {
      {"http://LOCALHOST/", true},     {"http://localhost./", false},      {"http://api.localhost/", false},
      {"http://127.0.0.1/", true},     {"http://0x7f.1/", true},           {"http://127.255.0.9/", true},
      {"http://128.0.0.1/", false},    {"http://127.example/", false},     {"http://127.0.0.1.example/", false},
      {"http://[::1]/", true},         {"http://[::ffff:127.0.0.1]/", false}, {"http://[::2]/", false},
  };
  for (const auto& [input, loopback] : cases) {
    const auto url = read_web_url(input, kAll);
    // Each address must parse, so a false row speaks about the host and not about a refused
    // address.
    ASSERT_TRUE(url.has_value()) << input;
    EXPECT_EQ(is_loopback_host(url->host), loopback) << input;
  }
}

}  // namespace
}  // namespace zel::records
