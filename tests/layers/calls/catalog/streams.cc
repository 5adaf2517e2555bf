// A second source of the same folder, batched with the first: each call is named with its own file.
#include <filesystem>
#include <fstream>
#include <string>

namespace fixture {

std::string first_line(const std::filesystem::path& file) {
  std::ifstream in(file);  // planted: std::basic_ifstream::basic_ifstream|std::basic_filebuf::open
  std::string line;
  std::getline(in, line);
  return line;
}

bool listed(const std::filesystem::path& folder) {
  std::error_code error;
  return std::filesystem::directory_iterator(folder, error) != std::filesystem::directory_iterator();  // planted: std::filesystem::directory_iterator
}

}  // namespace fixture
