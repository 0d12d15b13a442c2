// A fixture for tests that walk a small tree made for each test in a folder of its own.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <random>
#include <string>

class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    base_ = std::filesystem::temp_directory_path() / ("sigsort-tree-" + std::to_string(random()));
    ASSERT_TRUE(std::filesystem::create_directories(base_ / "tree"));
    root_ = (base_ / "tree").string();
  }
  void TearDown() override { std::filesystem::remove_all(base_); }

  // Makes each of `files` (paths below the tree, with "/"), holding one byte, and its folders.
  void Make(std::initializer_list<const char*> files) {
    for (const char* rel : files) {
      const std::filesystem::path p = base_ / "tree" / rel;
      std::filesystem::create_directories(p.parent_path());
      std::ofstream(p) << "x";
    }
  }

  std::filesystem::path base_;  // the test's own folder
  std::string root_;            // the tree's root in it, base_/tree
};
