// The values only the maker can give: the overlay build this launcher trusts (the built-in
// catalog, and its executable digest and source revision once more as bytes), where releases are
// downloaded from, the keys that sign artifacts and release manifests, and the host of the
// product page's video.
//
// EVERY VALUE HERE IS A PLACEHOLDER: none names a published build or a key the maker holds. They
// are replaced together, from the maker's published build and keys, before a release. The demo
// build (zel-launcher-demo) passes its own values instead and reads none of these; the product
// binary reads nothing else.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace zel::config::maker {

inline constexpr bool kValuesArePlaceholders = true;

// PLACEHOLDER: the built-in catalog. Its build's "executableSha256" and "overlayGitSha" stand
// once more, as bytes, in kOfficialSha256 and kOfficialGitSha; the three change together.
inline constexpr std::string_view kCatalogText = R"json({
  "catalogVersion": 1,
  "products": [
    {
      "builds": [
        {
          "buildProfile": "commercial-candidate",
          "buildVersion": "0.2.15",
          "executableName": "corvane-overlay.exe",
          "executableSha256": "a483300dee3b4d315ed7e54d6ec6f9e8e19c10118aacace129df3c3e122d126f",
          "overlayGitSha": "f2f720510b5ce6113c4b1936b4fa55e3f2b3bcc3"
        }
      ],
      "displayName": "Corvane Overlay",
      "executableName": "corvane-overlay.exe",
      "productKey": "corvane-overlay"
    }
  ]
}
)json";

// PLACEHOLDER: the expected build's executable digest (SHA-256).
inline constexpr std::array<std::uint8_t, 32> kOfficialSha256{
    0xa4, 0x83, 0x30, 0x0d, 0xee, 0x3b, 0x4d, 0x31,
    0x5e, 0xd7, 0xe5, 0x4d, 0x6e, 0xc6, 0xf9, 0xe8,
    0xe1, 0x9c, 0x10, 0x11, 0x8a, 0xac, 0xac, 0xe1,
    0x29, 0xdf, 0x3c, 0x3e, 0x12, 0x2d, 0x12, 0x6f,
};
// PLACEHOLDER: the expected build's source revision.
inline constexpr std::array<std::uint8_t, 20> kOfficialGitSha{
    0xf2, 0xf7, 0x20, 0x51, 0x0b, 0x5c, 0xe6, 0x11,
    0x3c, 0x4b, 0x19, 0x36, 0xb4, 0xfa, 0x55, 0xe3,
    0xf2, 0xb3, 0xbc, 0xc3,
};

// PLACEHOLDER: the download host, with the release feed and the folder of its artifacts; the launcher's
// own feed and installers are served from the same host.
inline constexpr std::string_view kDownloadEndpoint = "https://download.corvane.gg";
inline constexpr std::string_view kReleaseFeedUrl = "https://download.corvane.gg/downloads/corvane-overlay/stable-v3.json";
inline constexpr std::string_view kReleaseArtifactBaseUrl = "https://download.corvane.gg/downloads/corvane-overlay/";

// PLACEHOLDER: the minisign public key that signs artifacts (Base64 of the key file).
inline constexpr std::string_view kArtifactPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNjk4MjYzRkIzRjM5QTFCNQpSV1Mxb1RrLysyT0NhV3FFZDVUdGJIcTlF"
    "cUZLeW5GOVRmaTExVEIwWGtBamF6WmRhZUdzNTU0VAo=";

// PLACEHOLDER: the P-256 key that signs release manifests (an uncompressed point) and its id.
inline constexpr std::array<std::uint8_t, 65> kManifestKeyPoint{
0x04, 0xa0, 0xca, 0xec, 0x46, 0x94, 0x0d, 0x48, 0x64, 0x11, 0x1e, 0x93, 0x89, 0x0a, 0x2e, 0xb4, 0x16,
       0xcb, 0x59, 0x7c, 0xe9, 0xa4, 0x48, 0x9b, 0x04, 0x31, 0x43, 0xdf, 0x6f, 0x0b, 0x62, 0xaf, 0xab,
       0x39, 0xc0, 0xaf, 0x37, 0x84, 0xdc, 0x4f, 0xde, 0x43, 0x80, 0x8c, 0xeb, 0x7d, 0x85, 0x8e, 0x46,
       0x4d, 0x47, 0xb8, 0xd5, 0xad, 0xd4, 0x63, 0x78, 0xab, 0xaf, 0xfa, 0x75, 0x58, 0xb5, 0xb8, 0x2e};
inline constexpr std::string_view kManifestKeyId = "corvane-manifest-2026a";

// PLACEHOLDER: the host of the product page's walkthrough video.
inline constexpr std::string_view kMediaHost = "media.corvane.gg";

}  // namespace zel::config::maker
