// Sequence data: a fresh 1-byte zero handle per instance, project data kept,
// and nothing leaked or left dangling when the host's handle suite falls short.
#include <functional>
#include <vector>

#include "shell_fixture.h"

namespace {

class SequenceTest : public ShellTest {
 protected:
  // Sequence data as if it came back from a saved project.
  PF_Handle GiveProjectData(uint8_t byte) {
    const PF_Handle h = host_.NewHostHandle({byte});
    host_.SetSequenceData(h);
    return h;
  }

  void ExpectFreshHandle() {
    ASSERT_NE(host_.sequence_data(), nullptr);
    EXPECT_EQ(host_.HandleBytes(host_.sequence_data()), std::vector<uint8_t>{0});
    EXPECT_EQ(host_.CountCalls("host_new_handle"), 1);
    EXPECT_EQ(host_.CountCalls("host_lock_handle"), 1);
    EXPECT_EQ(host_.CountCalls("host_unlock_handle"), 1);
    EXPECT_EQ(host_.CountCalls("AcquireSuite"), host_.CountCalls("ReleaseSuite"));
  }
};

// Set-up, and re-set-up of an instance without data, behave alike.
TEST_F(SequenceTest, NewInstanceGetsAOneByteZeroHandle) {
  const std::function<PF_Err(sim::Host &)> commands[] = {
      [](sim::Host &h) { return h.SequenceSetup(); },
      [](sim::Host &h) { return h.SequenceResetup(); }};
  for (const auto &command : commands) {
    host_.SetSequenceData(nullptr);
    host_.ClearLog();
    EXPECT_EQ(command(host_), PF_Err_NONE);
    ExpectFreshHandle();
    EXPECT_EQ(host_.CountCalls("host_dispose_handle"), 0);
    EXPECT_EQ(host_.SequenceSetdown(), PF_Err_NONE);
  }
}

TEST_F(SequenceTest, ResetupKeepsProjectDataAsItIs) {
  const PF_Handle project = GiveProjectData(0xA5);
  host_.ClearLog();

  EXPECT_EQ(host_.SequenceResetup(), PF_Err_NONE);

  EXPECT_EQ(host_.sequence_data(), project);
  EXPECT_EQ(host_.HandleBytes(project), std::vector<uint8_t>{0xA5});
  EXPECT_TRUE(host_.log().empty()) << CallList();
  EXPECT_EQ(host_.SequenceSetdown(), PF_Err_NONE);
}

TEST_F(SequenceTest, SetupDisposesIncomingDataOnceBeforeAllocating) {
  const PF_Handle project = GiveProjectData(0x5A);
  host_.ClearLog();

  EXPECT_EQ(host_.SequenceSetup(), PF_Err_NONE);

  EXPECT_NE(host_.sequence_data(), project);
  ExpectFreshHandle();
  // The tear-down steps run first, with a suite access of their own.
  const std::vector<std::string> expected = {
      "AcquireSuite",    "host_dispose_handle", "ReleaseSuite",       "AcquireSuite",
      "host_new_handle", "host_lock_handle",    "host_unlock_handle", "ReleaseSuite"};
  EXPECT_EQ(host_.CallNames(), expected) << CallList();
  EXPECT_EQ(host_.SequenceSetdown(), PF_Err_NONE);
}

TEST_F(SequenceTest, SetdownDisposesTheHandleOnce) {
  ASSERT_EQ(host_.SequenceSetup(), PF_Err_NONE);
  host_.ClearLog();
  EXPECT_EQ(host_.SequenceSetdown(), PF_Err_NONE);
  EXPECT_EQ(host_.CountCalls("host_dispose_handle"), 1);
  EXPECT_EQ(host_.CountCalls("AcquireSuite"), 1);
  EXPECT_EQ(host_.CountCalls("ReleaseSuite"), 1);
}

TEST_F(SequenceTest, SetdownWithoutDataAcquiresNothing) {
  host_.ClearLog();
  EXPECT_EQ(host_.SequenceSetdown(), PF_Err_NONE);
  EXPECT_TRUE(host_.log().empty()) << CallList();
}

// ---- the handle suite falling short -----------------------------------------

// A handle that cannot be locked is given back, not stored; the instance
// simply goes without data.
TEST_F(SequenceTest, UnlockableHandleIsDisposedAndNotStored) {
  for (bool with_project_data : {false, true}) {
    SCOPED_TRACE(with_project_data);
    host_.SetSequenceData(nullptr);
    host_.out_data().sequence_data = with_project_data ? GiveProjectData(0) : nullptr;
    host_.faults.fail_name = "host_lock_handle";
    host_.ClearLog();

    EXPECT_EQ(host_.SequenceSetup(), PF_Err_NONE);

    EXPECT_EQ(host_.sequence_data(), nullptr);
    EXPECT_EQ(host_.out_data().sequence_data, nullptr);
    EXPECT_EQ(host_.CountCalls("host_new_handle"), 1);
    EXPECT_EQ(host_.CountCalls("host_unlock_handle"), 0);
    EXPECT_EQ(host_.CountCalls("host_dispose_handle"), with_project_data ? 2 : 1);
  }
}

// Out of memory after the incoming data is gone: the host must not keep the
// disposed handle as the instance's data.
TEST_F(SequenceTest, AllocationFailureLeavesNoData) {
  for (bool with_project_data : {false, true}) {
    SCOPED_TRACE(with_project_data);
    host_.SetSequenceData(nullptr);
    // A host may hand the current data in out_data too; it must not survive there.
    host_.out_data().sequence_data = with_project_data ? GiveProjectData(0) : nullptr;
    host_.faults.fail_name = "host_new_handle";
    host_.ClearLog();

    EXPECT_EQ(host_.SequenceSetup(), PF_Err_OUT_OF_MEMORY);

    EXPECT_EQ(host_.sequence_data(), nullptr);
    EXPECT_EQ(host_.out_data().sequence_data, nullptr);
    EXPECT_EQ(host_.CountCalls("host_lock_handle"), 0);
    EXPECT_EQ(host_.CountCalls("host_dispose_handle"), with_project_data ? 1 : 0);
  }
}

TEST_F(SequenceTest, ResetupWithoutDataReportsAllocationFailure) {
  host_.faults.fail_name = "host_new_handle";
  host_.ClearLog();
  EXPECT_EQ(host_.SequenceResetup(), PF_Err_OUT_OF_MEMORY);
  EXPECT_EQ(host_.sequence_data(), nullptr);
}

}  // namespace
