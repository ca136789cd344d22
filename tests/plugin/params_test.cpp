// Parameter set-up as the host receives it, and the two flag handlers.
#include <vector>

#include "shell_fixture.h"

namespace {

using ParamsTest = ShellTest;

// The name field holds the text, its NUL and zeros after it.
void ExpectName(const PF_ParamDef &def, const std::string &text) {
  EXPECT_EQ(std::string(def.name), text);
  for (std::size_t i = text.size(); i < sizeof def.name; ++i) {
    EXPECT_EQ(def.name[i], '\0') << "byte " << i;
  }
}

void ExpectCommonFields(const PF_ParamDef &def, PF_ParamType type, A_long id) {
  EXPECT_EQ(def.param_type, type);
  EXPECT_EQ(def.uu.id, id);
  EXPECT_EQ(def.flags, PF_ParamFlag_SUPERVISE);
  EXPECT_EQ(def.ui_flags, 0);
  EXPECT_EQ(def.ui_width, 0);
  EXPECT_EQ(def.ui_height, 0);
  EXPECT_EQ(def.unused, 0);
}

TEST_F(ParamsTest, HostReceivesFourDefinitionsInIndexOrder) {
  host_.out_data().num_params = 1;
  host_.ClearLog();
  ASSERT_EQ(host_.ParamsSetup(), PF_Err_NONE);

  EXPECT_EQ(host_.out_data().num_params, sim::kParamCount);
  EXPECT_EQ(host_.CountCalls("add_param"), 4);
  const std::vector<PF_ParamDef> &defs = host_.added_params();
  ASSERT_EQ(defs.size(), 4u);

  // Screen colour: Red, Green, Blue; Green by default.
  const PF_ParamDef &screen = defs[0];
  ExpectCommonFields(screen, PF_Param_POPUP, sim::kParamScreenColor);
  ExpectName(screen, "\xc6\xc1\xc4\xbb\xd1\xd5\xc9\xab    ");  // 屏幕颜色 and 4 blanks
  EXPECT_EQ(screen.u.pd.num_choices, 3);
  EXPECT_EQ(screen.u.pd.dephault, 2);
  EXPECT_EQ(screen.u.pd.value, 2);
  ASSERT_NE(screen.u.pd.u.namesptr, nullptr);
  EXPECT_STREQ(screen.u.pd.u.namesptr, "Red|Green|Blue|");

  // Clean plate: no layer chosen.
  const PF_ParamDef &plate = defs[1];
  ExpectCommonFields(plate, PF_Param_LAYER, sim::kParamCleanPlate);
  ExpectName(plate, "\xc7\xe5\xb3\xfd\xb1\xb3\xbe\xb0   ");  // 清除背景 and 3 blanks
  EXPECT_EQ(plate.u.ld.dephault, PF_LayerDefault_NONE);
  EXPECT_EQ(plate.u.ld.data, nullptr);
  EXPECT_EQ(plate.u.ld.width, 0);

  // Sample colour: opaque black.
  const PF_ParamDef &sample = defs[2];
  ExpectCommonFields(sample, PF_Param_COLOR, sim::kParamSampleColor);
  ExpectName(sample, "\xb2\xc9\xd1\xf9\xd1\xd5\xc9\xab    ");  // 采样颜色 and 4 blanks
  const PF_Pixel8 &value = sample.u.cd.value;
  const PF_Pixel8 &dephault = sample.u.cd.dephault;
  EXPECT_EQ((std::vector<int>{value.alpha, value.red, value.green, value.blue}),
            (std::vector<int>{255, 0, 0, 0}));
  EXPECT_EQ((std::vector<int>{dephault.alpha, dephault.red, dephault.green, dephault.blue}),
            (std::vector<int>{255, 0, 0, 0}));

  // Lock: off, with an empty label.
  const PF_ParamDef &lock = defs[3];
  ExpectCommonFields(lock, PF_Param_CHECKBOX, sim::kParamLockSample);
  ExpectName(lock,
             "\xcb\xf8\xb6\xa8\xb2\xc9\xd1\xf9\xd1\xd5\xc9\xab     ");  // 锁定采样颜色, 5 blanks
  EXPECT_EQ(lock.u.bd.value, 0);
  EXPECT_EQ(lock.u.bd.dephault, 0);
  ASSERT_NE(lock.u.bd.u.nameptr, nullptr);
  EXPECT_STREQ(lock.u.bd.u.nameptr, "");
}

TEST_F(ParamsTest, NamesAreCopiedWithTheHostsStrcpy) {
  host_.ClearLog();
  ASSERT_EQ(host_.ParamsSetup(), PF_Err_NONE);
  EXPECT_EQ(host_.CountCalls("ansi.strcpy"), 4);
}

// add_param refusing the Nth definition: its error is the result, the
// earlier ones stay added, no later one is tried and num_params keeps the
// host's value.
TEST_F(ParamsTest, AddParamFailureEndsSetupAtOnce) {
  const PF_ParamType types[] = {PF_Param_POPUP, PF_Param_LAYER, PF_Param_COLOR, PF_Param_CHECKBOX};
  for (int failing = 1; failing <= 4; ++failing) {
    SCOPED_TRACE(failing);
    sim::Host host(module_.entry());
    host.faults.fail_name = "add_param";
    host.faults.fail_occurrence = failing;
    host.faults.error = PF_Err_INVALID_INDEX;
    host.out_data().num_params = 1;

    EXPECT_EQ(host.ParamsSetup(), PF_Err_INVALID_INDEX);

    EXPECT_EQ(host.out_data().num_params, 1);
    EXPECT_EQ(host.CountCalls("add_param"), failing);
    ASSERT_EQ(host.added_params().size(), static_cast<std::size_t>(failing - 1));
    for (int i = 0; i < failing - 1; ++i) {
      EXPECT_EQ(host.added_params()[i].param_type, types[i]);
      EXPECT_EQ(host.added_params()[i].uu.id, sim::kParamScreenColor + i);
    }
    EXPECT_TRUE(host.problems().empty()) << host.ProblemsText();
  }
}

// ---- the flag handlers ------------------------------------------------------

// Both commands add REFRESH_UI and FORCE_RERENDER to what the host put in
// out_flags, and touch nothing else.
TEST_F(ParamsTest, FlagHandlersAddRefreshAndRerender) {
  const PF_Cmd commands[] = {PF_Cmd_USER_CHANGED_PARAM, PF_Cmd_UPDATE_PARAMS_UI};
  const A_long incoming[] = {0,
                             0x06000000,
                             0x00020000,
                             0x00400100,
                             static_cast<A_long>(0xFFFFFFFFu),
                             static_cast<A_long>(0x80000001u)};
  ASSERT_EQ(host_.Start(), PF_Err_NONE);
  for (PF_Cmd cmd : commands) {
    for (A_long flags : incoming) {
      SCOPED_TRACE(testing::Message() << "command " << cmd << ", flags " << std::hex << flags);
      MarkOutData();
      host_.out_data().out_flags = flags;
      PF_OutData expected = host_.out_data();
      expected.out_flags = flags | 0x00420000;
      host_.ClearLog();

      EXPECT_EQ(host_.Send(cmd), PF_Err_NONE);

      EXPECT_EQ(host_.out_data().out_flags, expected.out_flags);
      EXPECT_EQ(Bytes(host_.out_data()), Bytes(expected));
      EXPECT_TRUE(host_.log().empty()) << CallList();
    }
  }
  EXPECT_EQ(host_.Finish(), PF_Err_NONE);
}

}  // namespace
