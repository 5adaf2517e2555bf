#include "lib/request_lines.h"

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace zel::lib {
namespace {

// Everything RequestLines hands out for `input`, written through a pipe by another thread
// so that input larger than the pipe holds arrives in pieces.
std::vector<std::string> lines_of(const std::string& input, std::size_t chunk) {
  int fds[2];
  if (::pipe(fds) != 0) return {"<no pipe>"};
  std::thread writer([&] {
    for (std::size_t done = 0; done < input.size();) {
      const ssize_t n = ::write(fds[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  std::vector<std::string> lines;
  {
    RequestLines reader(fds[0], chunk);
    while (auto line = reader.next()) lines.emplace_back(*line);
  }
  writer.join();
  ::close(fds[0]);
  return lines;
}

TEST(RequestLines, SplitsTheInputAtLineFeeds) {
  const std::string long_line(200'000, 'x');
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"nothing", "", {}},
      {"two lines", "a\nbc\n", {"a", "bc"}},
      {"a last line without a line feed", "a\nbc", {"a", "bc"}},
      {"empty lines", "\n\nz\n", {"", "", "z"}},
      {"a carriage return stays", "a\r\n", {"a\r"}},
      {"a NUL stays", std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
      {"a line longer than a piece", "s\n" + long_line + "\nt", {"s", long_line, "t"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{64 * 1024}}) {
      EXPECT_EQ(lines_of(c.input, chunk), c.lines) << "pieces of " << chunk;
    }
  }
}

TEST(RequestLines, WipesEachLineWhenTheNextIsAskedFor) {
  constexpr std::string_view kSecret = "Canary-Secret-5be19a0c";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string input = "{\"password\":\"" + std::string(kSecret) + "\"}\nnext\n";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  RequestLines reader(fds[0]);
  const auto first = reader.next();
  ASSERT_TRUE(first);
  ASSERT_NE(first->find(kSecret), std::string_view::npos);
  // The input fits the storage reserved up front, so the first line's bytes stay where they
  // were; after the next call they hold no trace of it.
  const char* where = first->data();
  const std::size_t size = first->size();
  EXPECT_EQ(reader.next(), "next");
  EXPECT_EQ(memmem(where, size, kSecret.data(), kSecret.size()), nullptr);
  EXPECT_FALSE(reader.next());
  ::close(fds[0]);
}

}  // namespace
}  // namespace zel::lib
