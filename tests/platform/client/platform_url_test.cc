#include "platform/client/platform_url.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace zel::platform {
namespace {

struct OriginCase {
  std::string text;
  // The base as written back, or the refusal.
  std::variant<std::string, PlatformErrorKind> expected;
};

TEST(PlatformBase, ReadsAnOriginAndRefusesEverythingElse) {
  constexpr auto kInvalid = PlatformErrorKind::InvalidOrigin;
  constexpr auto kInsecure = PlatformErrorKind::InsecureOrigin;
  const std::vector<OriginCase> cases = {
      {"https://h.example", "https://h.example/"},
      {"https://h.example/", "https://h.example/"},
      {"HTTPS://H.Example:443/", "https://h.example/"},
      {"https://h.example:8443", "https://h.example:8443/"},
      {"  https://h.example/\n", "https://h.example/"},
      {"https://h.example/a/..", "https://h.example/"},  // "." and ".." are resolved first
      {"https://h.example/%2e", "https://h.example/"},
      {"https://@h.example", "https://h.example/"},  // an empty user name is no user name
      {"https://h.example/v1", kInvalid},
      {"https://h.example//", kInvalid},
      {"https://h.example/?", kInvalid},
      {"https://h.example?", kInvalid},
      {"https://h.example#", kInvalid},
      {"https://h.example/?a=1", kInvalid},
      {"https://user@h.example/", kInvalid},
      {"https://:secret@h.example/", kInvalid},
      {"https://user:secret@h.example/", kInvalid},
      {"https://h.example:65536/", kInvalid},
      {"https://h.example:8x/", kInvalid},
      {"https://", kInvalid},
      {"https://h ex.example/", kInvalid},
      {"https://b\xC3\xBC" "cher.example/", kInvalid},  // needs international-domain mapping
      {"https://XN--bcher-kva.example/", "https://xn--bcher-kva.example/"},  // already mapped: kept
      {"https://h.example/\xFF/..", "https://h.example/"},  // bytes that resolve away need not be UTF-8
      {"https://h.example/\xFF", kInvalid},
      {"ftp://h/", kInvalid},
      {"file:///etc", kInvalid},
      {"mailto:x@h.example", kInvalid},
      {"h.example", kInvalid},
      {"", kInvalid},
      {"http://LOCALHOST:8080", "http://localhost:8080/"},
      {"http://localhost", "http://localhost/"},
      {"http://127.0.0.1:1/", "http://127.0.0.1:1/"},
      {"http://127.255.0.9/", "http://127.255.0.9/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},  // numeric hosts are read as a browser reads them
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://[::1]:80/", "http://[::1]/"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://localhost./", kInsecure},
      {"http://api.localhost/", kInsecure},
      {"http://127.example/", kInsecure},
      {"http://[::ffff:127.0.0.1]/", kInsecure},
      {"http://[::2]/", kInsecure},
      {"http://128.0.0.1/", kInsecure},
      {"http://h.example/", kInsecure},
      {"http://256.0.0.1/", kInvalid},
      {"http://[::1/", kInvalid},
  };
  for (const auto& c : cases) {
    const auto base = PlatformUrl::parse_base(c.text);
    if (const auto* text = std::get_if<std::string>(&c.expected)) {
      ASSERT_TRUE(base.has_value()) << c.text;
      EXPECT_EQ(base->text(), *text) << c.text;
      EXPECT_EQ(base->plain_http(), text->starts_with("http:")) << c.text;
    } else {
      ASSERT_FALSE(base.has_value()) << c.text;
      EXPECT_EQ(base.error(), std::get<PlatformErrorKind>(c.expected)) << c.text;
    }
  }
}

TEST(PlatformBase, WritesIpv6HostsInTheirShortestForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://[2001:DB8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]/"},
      {"https://[::ffff:1.2.3.4]/", "https://[::ffff:102:304]/"},
      {"https://[1:0:0:2:0:0:3:4]/", "https://[1::2:0:0:3:4]/"},  // the first of two equal runs
      {"https://[1:2:3:4:5:6:7:8]/", "https://[1:2:3:4:5:6:7:8]/"},
  };
  for (const auto& [in, out] : cases) {
    const auto base = PlatformUrl::parse_base(in);
    ASSERT_TRUE(base.has_value()) << in;
    EXPECT_EQ(base->text(), out);
  }
}

TEST(PlatformEndpoint, EncodesEachSegmentAsOneLevel) {
  const auto base = PlatformUrl::parse_base("https://h.example:8443");
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(platform_endpoint(*base, {}), "https://h.example:8443/");
  EXPECT_EQ(platform_endpoint(*base, {"v1", "auth", "login"}), "https://h.example:8443/v1/auth/login");
  EXPECT_EQ(platform_endpoint(*base, {"v1", "a/b?c#d", "50%", "\xC3\xA9 x"}),
            "https://h.example:8443/v1/a%2Fb%3Fc%23d/50%25/%C3%A9%20x");
  EXPECT_EQ(platform_endpoint(*base, {"v1", ".", "..", "x"}), "https://h.example:8443/v1/x");
  for (const auto& segments : {std::vector<std::string_view>{""}, std::vector<std::string_view>{"v1", "", "x"}}) {
    const auto url = platform_endpoint(*base, segments);
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error(), PlatformErrorKind::InvalidRequest);
  }
}

}  // namespace
}  // namespace zel::platform
