/*
 * Exercises reading version data from a named ELF section, from the text form alone up to whole
 * files. Text constants go straight to the parser, and the check against a wanted version is tried
 * on texts that do parse. For the file reader, a CraftedElf is laid out, altered by a case, turned
 * into bytes and written to a memory file, so a case differs from a readable file only in what it
 * altered. The last tests hold the reader to bounded work with very large inputs and an unreadable
 * page.
 */
#include "catalog/version_section.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "catalog/fixture_programs.h"
#include "catalog/version_section_parts.h"
#include "os/unique_fd.h"
#include "support/fault_file_system.h"
#include "support/test_files.h"

namespace zel::catalog {
namespace {

const std::string kFixed = "FixedFileVersion=0.2.15.0\nFixedProductVersion=0.2.15.0\nFileType=app\n";
const std::string kStrings =
    "FileVersion=0.2.15\nProductVersion=0.2.15\nBuildVersion=0.2.15\nProductName=Corvane Overlay\n"
    "OriginalFilename=corvane-overlay.exe\n";
const std::string kGood = kFixed + "Translation=0409-04b0\n" + kStrings + "ProductId=corvane-overlay\n";

// The blocks are identical: a key may not repeat within one block, yet the same keys are accepted
// again under the next Translation line. The code page is upper case here and lower case in kGood;
// both parse.
std::string translations(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "Translation=0409-04B0\n" + kStrings;
  return text;
}

TEST(VersionText, ReadsTheFixedLinesAndTheTranslations) {
  // Comments=a=b splits at its first equals sign, giving the value a=b. Language and code page are
  // read as hexadecimal, so 0407-04E4 becomes 0x0407 and 0x04E4.
  auto info = parse_version_text(kFixed + "Translation=0407-04E4\nComments=a=b\n" + translations(1));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->file_version, (std::array<std::uint16_t, 4>{0, 2, 15, 0}));
  EXPECT_EQ(info->file_type, VersionFileType::Application);
  ASSERT_EQ(info->translations.size(), 2u);
  EXPECT_EQ(info->translations[0].language, 0x0407);
  EXPECT_EQ(info->translations[0].code_page, 0x04E4);
  EXPECT_EQ(info->translations[0].value("Comments"), "a=b");
  EXPECT_EQ(info->translations[1].value("ProductName"), "Corvane Overlay");
  EXPECT_EQ(parse_version_text(kFixed + translations(32))->translations.size(), 32u);
}

TEST(VersionText, AnythingOutOfFormMeansNoVersionData) {
  // One broken rule discards the whole text, with no partial result. The fixed lines have a set
  // order, and each version needs four 16-bit numbers, so 65536 is one too large. 33 translations
  // are one more than the limit. The Extra=a\0b text passes its length of 10 because the
  // constructor would otherwise stop at the NUL and leave an unterminated line, testing a
  // different rule.
  const std::string cases[] = {
      "",
      translations(1),                                                        // no fixed lines
      "FixedProductVersion=0.2.15.0\nFixedFileVersion=0.2.15.0\nFileType=app\n" + translations(1),
      "FixedFileVersion=0.2.15\nFixedProductVersion=0.2.15.0\nFileType=app\n" + translations(1),
      "FixedFileVersion=0.2.65536.0\nFixedProductVersion=0.2.15.0\nFileType=app\n" + translations(1),
      "FixedFileVersion=0.2.15.0\nFixedProductVersion=0.2.15.0\nFileType=exe\n" + translations(1),
      kFixed,                                                                 // no translation
      kFixed + translations(33),
      kFixed + "ProductName=Corvane Overlay\n" + translations(1),             // a value outside any block
      kFixed + "Translation=0409-04b0\nFileVersion=1\nFileVersion=1\n",       // a key twice in a block
      kFixed + "Translation=409-04b0\n" + kStrings,
      kFixed + "Translation=0409-04b0\nno equals sign\n",
      kFixed + "Translation=0409-04b0\n=no key\n",
      kGood.substr(0, kGood.size() - 1),                                      // last line unterminated
      kGood + std::string("Extra=a\0b\n", 10),
      kGood + "Extra=\xFF\n",
  };
  for (const auto& text : cases) EXPECT_FALSE(parse_version_text(text)) << text;
}

TEST(VersionCheck, WantsTheBuildsNumbersTypeAndNamesInEveryTranslation) {
  ASSERT_TRUE(check_version_info(*parse_version_text(kGood), "0.2.15"));
  EXPECT_TRUE(check_version_info(*parse_version_text(kFixed + translations(2)), "0.2.15")) << "without ProductId";

  struct Case {
    const char* name;
    std::string text;
    std::string version;
  };
  const Case cases[] = {
      {"another version", kGood, "0.2.16"},
      {"a pre-release", kGood, "0.2.15-beta"},
      {"two numbers", kGood, "0.2"},
      {"four numbers", kGood, "0.2.15.0"},
      {"a fourth file version number",
       "FixedFileVersion=0.2.15.1\nFixedProductVersion=0.2.15.1\nFileType=app\n" + translations(1), "0.2.15"},
      {"product version differs",
       "FixedFileVersion=0.2.15.0\nFixedProductVersion=0.2.16.0\nFileType=app\n" + translations(1), "0.2.15"},
      {"a library", "FixedFileVersion=0.2.15.0\nFixedProductVersion=0.2.15.0\nFileType=dll\n" + translations(1),
       "0.2.15"},
      {"product name with a trailing blank",
       kFixed + "Translation=0409-04b0\nFileVersion=0.2.15\nProductVersion=0.2.15\nBuildVersion=0.2.15\n"
                "ProductName=Corvane Overlay \nOriginalFilename=corvane-overlay.exe\n",
       "0.2.15"},
      {"another product id", kFixed + translations(1) + "ProductId=other\n", "0.2.15"},
      {"a second translation without its strings", kGood + "Translation=0407-04b0\nFileVersion=0.2.15\n",
       "0.2.15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = parse_version_text(c.text);
    ASSERT_TRUE(info);
    EXPECT_FALSE(check_version_info(*info, c.version));
  }
}

TEST(VersionSection, IsFoundInTheProgramsAndTheLibrary) {
  os::FileSystem& files = os::LinuxFileSystem::instance();
  for (const char* name : {"program", "fixed_program", "library"}) {
    SCOPED_TRACE(name);
    os::UniqueFd fd(::open((kFixtures / name).c_str(), O_RDONLY | O_CLOEXEC));
    // The two results belong together: this one shows that the section was found and read, so the
    // refusal below comes from the version number and not from a missing section.
    EXPECT_TRUE(check_version_resource(files, fd.get(), "0.2.15"));
    EXPECT_FALSE(check_version_resource(files, fd.get(), "0.2.16"));
  }
  // The test binary itself carries no such section.
  os::UniqueFd self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(read_version_section(files, self.get()));
}

// A 64-bit x86-64 ELF file made by hand: header, section name table, version text and
// section table, in that order. Cases change one part to break it.
struct CraftedElf {
  struct Section {
    std::uint32_t name = 0;
    std::uint32_t type = 1;  // program data
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
  };
  static constexpr std::uint32_t kStringTable = 3;
  static constexpr std::uint32_t kNoBits = 8;

  // Section names are byte offsets into this table: .shstrtab starts at 1 and .zel.version at 11,
  // with its NUL at 23. lay_out() repeats the 1 and 11, so they must change together. The length
  // 24 is passed because the literal begins with a NUL, where the constructor would otherwise
  // stop.
  std::string names = std::string("\0.shstrtab\0.zel.version\0", 24);
  std::string content = kGood;
  std::uint8_t elf_class = 2;
  std::uint8_t byte_order = 1;
  std::uint16_t machine = 62;
  std::uint16_t entry_size = 64;
  std::uint16_t names_index = 1;
  // Filled by lay_out(): the empty section, the name table and the version section.
  std::vector<Section> sections;
  std::uint64_t table_offset = 0;
  std::optional<std::size_t> cut_to;  // the file ends here

  // Recomputes sections and table_offset from the current lengths of names and content, discarding
  // earlier edits to them. Change a length before calling this, and break a section field after
  // it. With the default 24 bytes of names, the text starts at 64 + 24 = 88.
  CraftedElf& lay_out() {
    sections = {{},
                {1, kStringTable, 64, names.size()},
                {11, 1, 64 + names.size(), content.size()}};
    table_offset = 64 + names.size() + content.size();
    return *this;
  }

  std::string bytes() const {
    std::string out(64, '\0');
    // The literal is split because a hex escape takes every hex digit that follows, so an unsplit
    // one would swallow the E.
    std::memcpy(out.data(), "\x7F" "ELF", 4);
    out[4] = static_cast<char>(elf_class);
    out[5] = static_cast<char>(byte_order);
    out[6] = 1;
    put(out, 16, std::uint16_t{2});  // an executable
    put(out, 18, machine);
    put(out, 20, std::uint32_t{1});
    put(out, 40, table_offset);
    put(out, 52, std::uint16_t{64});
    put(out, 58, entry_size);
    put(out, 60, static_cast<std::uint16_t>(sections.size()));
    put(out, 62, names_index);
    out += names;
    out += content;
    // A table placed past the data starts there; one placed beyond any file is left where it falls.
    if (table_offset > out.size() && table_offset - out.size() <= kMaxVersionSectionBytes) out.resize(table_offset);
    for (const Section& section : sections) {
      std::string header(64, '\0');
      put(header, 0, section.name);
      put(header, 4, section.type);
      put(header, 24, section.offset);
      put(header, 32, section.size);
      out += header;
    }
    if (cut_to) out.resize(*cut_to);
    return out;
  }

  // Shifts store the low byte first whatever the host's byte order. The width is sizeof(T), so
  // callers spell out the integer type: a plain 2 would be an int and overwrite the neighbouring
  // field.
  template <class T>
  static void put(std::string& out, std::size_t at, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
};

// The bytes as an open regular file of their own.
os::UniqueFd file_holding(std::string_view bytes) {
  os::UniqueFd fd(::memfd_create("crafted-elf", MFD_CLOEXEC));
  // write() may take only part of the data, so the loop drops what was taken and continues. Empty
  // input skips the loop and counts as success, as the empty-file case needs.
  while (fd && !bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n <= 0) break;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(fd && bytes.empty()) << "cannot make the crafted file";
  return fd;
}

TEST(VersionSection, MalformedFilesHaveNoVersionData) {
  struct Case {
    const char* name;
    std::function<void(CraftedElf&)> change;
    bool readable = false;
  };
  constexpr std::uint64_t kMaxSize = kMaxVersionSectionBytes;
  // Several values sit exactly on a limit. Index 3 is the first invalid one among three sections,
  // and name offset 24 the first beyond a 24-byte table. A table offset of 2^64 - 64 plus three
  // 64-byte headers wraps to 128, so comparing only the computed end with the file size would
  // accept it.
  const Case cases[] = {
      {"the well-formed file", [](CraftedElf&) {}, true},
      {"the name at the very end of the name table",
       [](CraftedElf& e) {
         // Without its final NUL the name ends where the table does, at 23 bytes, and still
         // matches. The later parts move down by one byte, hence the new layout.
         e.names.pop_back();
         e.lay_out();
       },
       true},
      {"a header cut short", [](CraftedElf& e) { e.cut_to = 40; }},
      {"an empty file", [](CraftedElf& e) { e.cut_to = 0; }},
      {"a 32-bit file", [](CraftedElf& e) { e.elf_class = 1; }},
      {"a big-endian file", [](CraftedElf& e) { e.byte_order = 2; }},
      {"another machine", [](CraftedElf& e) { e.machine = 183; }},
      {"another section header size", [](CraftedElf& e) { e.entry_size = 40; }},
      {"no sections", [](CraftedElf& e) { e.sections.clear(); }},
      {"the section table past the end", [](CraftedElf& e) { e.table_offset = 1 << 20; e.cut_to = 4096; }},
      {"the section table cut short", [](CraftedElf& e) { e.cut_to = e.bytes().size() - 1; }},
      {"the section table offset overflowing", [](CraftedElf& e) { e.table_offset = ~std::uint64_t{0} - 63; }},
      {"the name table index out of range", [](CraftedElf& e) { e.names_index = 3; }},
      {"a name offset past the name table", [](CraftedElf& e) { e.sections[2].name = 24; }},
      {"a longer name", [](CraftedElf& e) { e.names[23] = 'x'; }},
      {"the name table without data", [](CraftedElf& e) { e.sections[1].type = CraftedElf::kNoBits; }},
      {"the name table past the end", [](CraftedElf& e) { e.sections[1].offset = 1 << 20; }},
      {"the name table larger than allowed", [&](CraftedElf& e) { e.sections[1].size = kMaxSize + 1; }},
      {"the section without data", [](CraftedElf& e) { e.sections[2].type = CraftedElf::kNoBits; }},
      {"the section past the end", [](CraftedElf& e) { e.sections[2].offset = e.table_offset + 4096; }},
      {"the section's offset and size overflowing",
       [](CraftedElf& e) {
         // In 64-bit arithmetic 2^64 - 8 plus 16 wraps to 8, an end that looks well inside the
         // file.
         e.sections[2].offset = ~std::uint64_t{0} - 7;
         e.sections[2].size = 16;
       }},
      {"the section larger than allowed", [&](CraftedElf& e) { e.sections[2].size = kMaxSize + 1; }},
      {"the section twice", [](CraftedElf& e) { e.sections.push_back(e.sections[2]); }},
      {"the section's text out of form", [](CraftedElf& e) { e.content[0] = 'f'; e.lay_out(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CraftedElf elf;
    elf.lay_out();
    c.change(elf);
    os::UniqueFd fd = file_holding(elf.bytes());
    zel::testing::FaultInjectingFileSystem files;
    EXPECT_EQ(read_version_section(files, fd.get()).has_value(), c.readable);
  }
}

TEST(VersionSection, ReadsThroughTheFileLayer) {
  CraftedElf elf;
  os::UniqueFd fd = file_holding(elf.lay_out().bytes());
  zel::testing::FaultInjectingFileSystem files;
  ASSERT_TRUE(read_version_section(files, fd.get()));
  EXPECT_GT(files.calls(zel::testing::FsOp::Read), 0u);
  EXPECT_GT(files.calls(zel::testing::FsOp::Stat), 0u);
  // file_holding() leaves the offset at the end of what it wrote. The reader must find the header
  // regardless and leave the offset where it was for others using the descriptor.
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), static_cast<off_t>(elf.bytes().size())) << "the position moved";

  // A failed stat or read must give no version data. The last pair fails a later read, so errors
  // have to be heeded beyond the first one too.
  for (auto [op, nth] : {std::pair{zel::testing::FsOp::Stat, 1}, {zel::testing::FsOp::Read, 1},
                         {zel::testing::FsOp::Read, 4}}) {
    SCOPED_TRACE(static_cast<int>(op) * 10 + nth);
    zel::testing::FaultInjectingFileSystem failing;
    failing.fail(op, EIO, static_cast<std::size_t>(nth));
    EXPECT_FALSE(read_version_section(failing, fd.get()));
  }
}

// "Key=" lines with distinct keys, filling about `size` bytes.
std::string distinct_key_lines(std::size_t size) {
  constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string text;
  text.reserve(size + 16);
  // Writes the index in base 62, lowest digit first, with no digit for 0: 0 gives K, 1 gives K1
  // and 62 gives K01. The last digit written is never zero, so no two indexes share a key.
  for (std::size_t i = 0; text.size() < size; ++i) {
    text += 'K';
    for (std::size_t n = i; n != 0; n /= kDigits.size()) text += kDigits[n % kDigits.size()];
    text += "=\n";
  }
  return text;
}

// Crafted data of the largest allowed size must cost work in proportion to its size: the faults
// guarded against (comparing each key with the ones before, reading a name up to its NUL) cost
// millions of times more on it.
TEST(VersionSection, ManyDistinctKeysAreReadWithAboutOneProbeEach) {
  // The spare 64 bytes absorb the overrun of the last generated line and the K= line added at the
  // end, so that final refusal is due to the repeated key and not to the size.
  const std::size_t size = kMaxVersionSectionBytes - kGood.size() - 64;
  const std::string lines = distinct_key_lines(size);
  const std::string crafted = kGood + lines;

  // The keys through the reader's key set, stopping at the first sign of work growing faster.
  VersionKeySet keys(crafted);
  std::uint64_t count = 0;
  for (std::size_t pos = kGood.size(); pos < crafted.size(); pos = crafted.find('\n', pos) + 1) {
    ASSERT_TRUE(keys.insert(std::string_view(crafted).substr(pos, crafted.find('=', pos) - pos)));
    ++count;
    // Asserting inside the loop leaves the test early, before a set with quadratic cost works
    // through over a million keys.
    ASSERT_LE(keys.probes(), 2 * count + 64) << "after " << count << " keys";
  }
  EXPECT_GT(count, 1'000'000u);

  const auto info = parse_version_text(crafted);
  ASSERT_TRUE(info);
  EXPECT_TRUE(check_version_info(*info, "0.2.15"));
  EXPECT_EQ(info->translations[0].value("K"), "");
  // The first of those keys once more after the last one: still caught.
  EXPECT_FALSE(parse_version_text(crafted + "K=\n"));
}

TEST(VersionSection, ASectionNameIsToldWithoutLookingPastIt) {
  // A name table with no NUL anywhere whose second page cannot be read: a lookup that went on
  // past the wanted name's length and one byte would fault there.
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* area = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  char* bytes = static_cast<char*>(area);
  std::memset(bytes, 'n', page);
  ASSERT_EQ(::mprotect(bytes + page, page, PROT_NONE), 0);
  const std::string_view table(bytes, 2 * page);
  // The name has 12 characters. With 4096-byte pages it fills 4083 to 4094, and the one byte after
  // it, at 4095, is the last readable one.
  const auto last = static_cast<std::uint32_t>(page - 13);  // 13 readable bytes left
  struct Case {
    const char* what;
    std::string_view written;  // at `last`
    std::string_view table;
    std::uint32_t at;
    bool expected;
  };
  // In the fourth case the table stops one byte before the page does, so the name is ended by the
  // table's size and the n stored behind it must not count.
  const Case cases[] = {
      {"no name", "", table, 0, false},
      {"the name and its end", std::string_view(".zel.version\0", 13), table, last, true},
      {"a longer name", ".zel.versions", table, last, false},
      {"the name at the table's end", ".zel.versionn", table.substr(0, page - 1), last, true},
      {"past the table", "", table.substr(0, 16), 16, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::memset(bytes + last, 'n', 13);
    std::memcpy(bytes + last, c.written.data(), c.written.size());
    EXPECT_EQ(is_version_section_name(c.table, c.at), c.expected);
  }
  ::munmap(area, 2 * page);
}

TEST(VersionSection, AFullNameTableWithoutEndsHasNoVersionData) {
  // The most section headers, each pointing into a name table of the largest allowed size that
  // holds no NUL at all.
  CraftedElf elf;
  elf.names = std::string(kMaxVersionSectionBytes, 'n');
  elf.lay_out();
  // Keeps the three sections from lay_out() and adds copies up to 65,534, a count that still fits
  // the 16-bit header field. Searching for a NUL from each name would walk most or all of the
  // table once per section.
  elf.sections.resize(0xFFFE, CraftedElf::Section{0, 1, 0, 0});
  const os::UniqueFd crafted = file_holding(elf.bytes());
  EXPECT_FALSE(read_version_section(os::LinuxFileSystem::instance(), crafted.get()));
}

}  // namespace
}  // namespace zel::catalog
