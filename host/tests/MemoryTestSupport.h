// Test support for the in-memory pipeline: a fixture that checks no object outlives a test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "host/memory/LiveObjects.h"
#include "host/memory/Text.h"
#include "platform/com/Automation.h"

namespace host::memory::testing {

// Every object a test makes must be gone when it ends: references given back, nothing leaked.
class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override { liveAtStart_ = LiveObjects(); }
  void TearDown() override { EXPECT_EQ(LiveObjects(), liveAtStart_) << "in-memory objects outlived the test"; }

 private:
  long liveAtStart_ = 0;
};

// A BSTR out-parameter that frees itself.
class OutBstr {
 public:
  OutBstr() = default;
  OutBstr(const OutBstr&) = delete;
  OutBstr& operator=(const OutBstr&) = delete;
  ~OutBstr() { SysFreeString(text_); }
  BSTR* Out() { return &text_; }
  BSTR Get() const { return text_; }
  std::u16string Text() const { return FromBstr(text_); }

 private:
  BSTR text_ = nullptr;
};

}  // namespace host::memory::testing
