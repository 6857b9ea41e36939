// Task memory: allocation, reallocation that keeps the bytes, and the zero-size cases.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/com/Com.h"

namespace {

TEST(TaskMemoryTest, ReallocationKeepsTheBytesAndZeroSizesHaveTheirMeaning) {
  void* empty = CoTaskMemAlloc(0);
  EXPECT_NE(empty, nullptr) << "a block of 0 bytes is still a block";
  CoTaskMemFree(empty);

  auto* block = static_cast<char*>(CoTaskMemRealloc(nullptr, 4));  // null: allocates
  ASSERT_NE(block, nullptr);
  std::memcpy(block, "abcd", 4);
  block = static_cast<char*>(CoTaskMemRealloc(block, 1 << 20));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::memcmp(block, "abcd", 4), 0);
  EXPECT_EQ(CoTaskMemRealloc(block, 0), nullptr) << "reallocating to 0 bytes frees";
  CoTaskMemFree(nullptr);
}

}  // namespace
