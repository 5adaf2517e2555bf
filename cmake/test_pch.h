// The test programs' precompiled header (ZEL_PRECOMPILED_HEADERS): what nearly every test file
// includes, the test frameworks, the JSON library the tests check answers with and the standard
// headers they use most. Every file still includes what it uses: the build without it must compile.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
