// One effect instance in the simulated host, driving the real module.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pixel_checks.h"
#include "sim.h"

class ShellTest : public ::testing::Test {
 protected:
  ShellTest() : module_(sim::Module::DefaultPath()), host_(module_.entry()) {}

  // Whatever a test checks, no command may leak or double-release anything.
  void TearDown() override { EXPECT_TRUE(host_.problems().empty()) << host_.ProblemsText(); }

  // The whole out-data record, for "nothing touched" checks.
  static std::string Bytes(const PF_OutData &out) {
    return std::string(reinterpret_cast<const char *>(&out), sizeof out);
  }

  // The host calls logged so far, for failure messages.
  std::string CallList() const {
    std::string list;
    for (const std::string &name : host_.CallNames()) list += name + " ";
    return list;
  }

  // Fills the out-data fields the module may write with recognisable values.
  void MarkOutData() {
    PF_OutData &out = host_.out_data();
    // Handles only by their addresses: the module must not write these fields.
    static void *marks[3];
    out.global_data = &marks[0];
    out.sequence_data = &marks[1];
    out.frame_data = &marks[2];
    out.my_version = 0x12345678u;
    std::strcpy(out.name, "host name");
    out.num_params = 77;
    out.out_flags = 0x00000011;
    out.out_flags2 = 0x00000022;
    support::MarkReturnMessage(&out);
  }

  sim::Module module_;
  sim::Host host_;
};
