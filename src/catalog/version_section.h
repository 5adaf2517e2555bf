// The version data of a program on this host: the ELF section ".zel.version" (at most 16 MiB)
// of UTF-8 lines "Key=Value", each ending in a line feed. Three fixed lines come first:
// "FixedFileVersion=a.b.c.d", "FixedProductVersion=a.b.c.d" (decimal 16-bit numbers) and
// "FileType=app" or "FileType=dll"; then 1 to 32 translation blocks, each opened by
// "Translation=llll-cccc" (language and code page, four hexadecimal digits each) and followed by
// that translation's string values. A line of another form, a key given twice in one block or a
// missing fixed line means the program has no version data. Reading costs time in
// proportion to the section's and the name table's size, whatever their content.
// Stateless; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/file_system.h"

namespace zel::catalog {

inline constexpr std::uint64_t kMaxVersionSectionBytes = 16'777'216;
inline constexpr std::size_t kMaxTranslations = 32;

enum class VersionFileType { Application, Library };

struct VersionTranslation {
  std::uint16_t language = 0;
  std::uint16_t code_page = 0;
  // The translation's "Key=Value" lines as written, each ending in a line feed.
  std::string lines;

  // The value of key in this translation, if given.
  std::optional<std::string_view> value(std::string_view key) const;
};

struct VersionInfo {
  std::array<std::uint16_t, 4> file_version{};
  std::array<std::uint16_t, 4> product_version{};
  VersionFileType file_type = VersionFileType::Application;
  std::vector<VersionTranslation> translations;
};

// The version data written as text; none when any rule above is broken.
std::optional<VersionInfo> parse_version_text(std::string_view text);

// The version data of the ELF program open as fd, read from the file without moving its
// position; none when the file is no 64-bit x86-64 ELF file or has no valid, unique section.
std::optional<VersionInfo> read_version_section(os::FileSystem& fs, int fd);

// Whether the version data belongs to the overlay's build "a.b.c" (three decimal 16-bit
// numbers): file version a.b.c.0 and the same product version, an application, and in every
// translation FileVersion, ProductVersion and BuildVersion equal to the text, ProductName
// "Corvane Overlay", OriginalFilename "corvane-overlay.exe" and ProductId, when given,
// "corvane-overlay".
bool check_version_info(const VersionInfo& info, std::string_view version);

// check_version_info on the version data of the open program.
bool check_version_resource(os::FileSystem& fs, int fd, std::string_view version);

}  // namespace zel::catalog
