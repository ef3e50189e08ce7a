// Helpers of the mesh and plate tests: a scratch folder for one test's files, whole files read,
// and two plates' objects compared place by place.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace mesh_test {
namespace fs = std::filesystem;

// A fresh folder for one test's files (named after the test), removed when the test ends.
struct Scratch {
  fs::path path;
  Scratch() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path = fs::temp_directory_path() / (std::string("ambrel_") + info->test_suite_name() + "_" +
                                        std::to_string(::getpid()) + "_" + info->name());
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Expects each object of `got` to be the one of `want` at its index: the same file, offsets, turn
// and centre offset (`got` holds at least as many objects).
template <class Objects>
void expect_same_places(const Objects& got, const Objects& want) {
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("object " + std::to_string(i));
    EXPECT_EQ(got[i]->filename, want[i]->filename);
    EXPECT_EQ(got[i]->offsets, want[i]->offsets);
    EXPECT_EQ(got[i]->rot, want[i]->rot);
    EXPECT_EQ(got[i]->centeroffset, want[i]->centeroffset);
  }
}

}  // namespace mesh_test
