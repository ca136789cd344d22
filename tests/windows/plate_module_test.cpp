// MorvalenPlate.aex as a host sees it: a 64-bit DLL with one export, system
// DLLs only, its own PiPL byte for byte, and global set-up agreeing with it.
#include <gtest/gtest.h>

#include <map>

#include "ae_effect.h"
#include "pe_image.h"
#include "sim.h"

namespace {

using namespace pe;

// The PiPL as the host expects it, written out by hand (see module_test.cpp).
const uint8_t kExpectedPipl[] = {
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00,  // version, reserved, 12
    // kind: eFKT
    'M', 'I', 'B', '8', 'd', 'n', 'i', 'k', 0, 0, 0, 0, 4, 0, 0, 0, 'T', 'K', 'F', 'e',  //
    // name: Pascal "Morvalen Plate", 15 bytes padded to 16
    'M', 'I', 'B', '8', 'e', 'm', 'a', 'n', 0, 0, 0, 0, 16, 0, 0, 0,              //
    14, 'M', 'o', 'r', 'v', 'a', 'l', 'e', 'n', ' ', 'P', 'l', 'a', 't', 'e', 0,  //
    // catg: Pascal "Zorvik Tools", 13 bytes padded to 16
    'M', 'I', 'B', '8', 'g', 't', 'a', 'c', 0, 0, 0, 0, 16, 0, 0, 0,          //
    12, 'Z', 'o', 'r', 'v', 'i', 'k', ' ', 'T', 'o', 'o', 'l', 's', 0, 0, 0,  //
    // 8664: "EntryPointFunc" and its NUL, 15 bytes padded to 16
    'M', 'I', 'B', '8', '4', '6', '6', '8', 0, 0, 0, 0, 16, 0, 0, 0,             //
    'E', 'n', 't', 'r', 'y', 'P', 'o', 'i', 'n', 't', 'F', 'u', 'n', 'c', 0, 0,  //
    // ePVR 2.0, eSVR 13.0
    'M', 'I', 'B', '8', 'R', 'V', 'P', 'e', 0, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0,   //
    'M', 'I', 'B', '8', 'R', 'V', 'S', 'e', 0, 0, 0, 0, 4, 0, 0, 0, 13, 0, 0, 0,  //
    // eVER: 0x00080600, version 1.0.0, release, build 0
    'M', 'I', 'B', '8', 'R', 'E', 'V', 'e', 0, 0, 0, 0, 4, 0, 0, 0, 0x00, 0x06, 0x08, 0x00,  //
    // eINF: 16-bit 0 (length 2), then two bytes of padding
    'M', 'I', 'B', '8', 'F', 'N', 'I', 'e', 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0,  //
    // eGLO: 0x02000002, deep colour aware, wide time input
    'M', 'I', 'B', '8', 'O', 'L', 'G', 'e', 0, 0, 0, 0, 4, 0, 0, 0, 0x02, 0x00, 0x00, 0x02,  //
    // eGL2: 0x08001400, smart render, float colour aware, threaded rendering
    'M', 'I', 'B', '8', '2', 'L', 'G', 'e', 0, 0, 0, 0, 4, 0, 0, 0, 0x00, 0x14, 0x00, 0x08,  //
    // eMNA: Pascal "ADBE ZorvikToolsMorvalenPlate", 30 bytes padded to 32
    'M', 'I', 'B', '8', 'A', 'N', 'M', 'e', 0, 0, 0, 0, 32, 0, 0, 0,                //
    29, 'A', 'D', 'B', 'E', ' ', 'Z', 'o', 'r', 'v', 'i', 'k', 'T', 'o', 'o', 'l',  //
    's', 'M', 'o', 'r', 'v', 'a', 'l', 'e', 'n', 'P', 'l', 'a', 't', 'e', 0, 0,     //
    // aeFL: 0
    'M', 'I', 'B', '8', 'L', 'F', 'e', 'a', 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0,  //
};
static_assert(sizeof(kExpectedPipl) == 314, "10-byte header and twelve padded properties");

class PlateModule : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    module_ = LoadLibraryA(sim::Module::PlatePath().c_str());
    load_error_ = module_ ? 0 : GetLastError();
  }
  static void TearDownTestSuite() {
    if (module_) FreeLibrary(module_);
    module_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(module_, nullptr) << "LoadLibrary(" << sim::Module::PlatePath() << ") failed, error "
                                << load_error_;
  }
  static PF_EntryPointFunc Entry() {
    return reinterpret_cast<PF_EntryPointFunc>(
        reinterpret_cast<void (*)()>(GetProcAddress(module_, "EntryPointFunc")));
  }
  static HMODULE module_;
  static DWORD load_error_;
};

HMODULE PlateModule::module_ = nullptr;
DWORD PlateModule::load_error_ = 0;

TEST_F(PlateModule, IsA64BitDllExportingOnlyEntryPointFunc) {
  const Image image(module_);
  const IMAGE_NT_HEADERS64 *nt = image.nt();
  EXPECT_EQ(nt->FileHeader.Machine, IMAGE_FILE_MACHINE_AMD64);
  EXPECT_TRUE(nt->FileHeader.Characteristics & IMAGE_FILE_DLL);
  EXPECT_EQ(nt->OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR64_MAGIC);
  const IMAGE_DATA_DIRECTORY &dir = image.Directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
  ASSERT_NE(dir.VirtualAddress, 0u);
  const auto *exports = image.At<IMAGE_EXPORT_DIRECTORY>(dir.VirtualAddress);
  EXPECT_STREQ(image.At<char>(exports->Name), "MorvalenPlate.aex");
  ASSERT_EQ(exports->NumberOfFunctions, 1u);
  ASSERT_EQ(exports->NumberOfNames, 1u);
  EXPECT_STREQ(image.At<char>(image.At<DWORD>(exports->AddressOfNames)[0]), "EntryPointFunc");
  EXPECT_NE(Entry(), nullptr);
}

TEST_F(PlateModule, ImportsOnlySystemDlls) {
  const Image image(module_);
  const IMAGE_DATA_DIRECTORY &imports = image.Directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
  ASSERT_NE(imports.VirtualAddress, 0u);
  for (const auto *d = image.At<IMAGE_IMPORT_DESCRIPTOR>(imports.VirtualAddress); d->Name != 0; ++d)
    EXPECT_TRUE(IsSystemDll(image.At<char>(d->Name))) << "imports " << image.At<char>(d->Name);
}

TEST_F(PlateModule, PiplResourceHoldsTheExpectedBytes) {
  const std::vector<uint8_t> actual = PiplOf(module_);
  EXPECT_EQ(actual, std::vector<uint8_t>(std::begin(kExpectedPipl), std::end(kExpectedPipl)));
  EXPECT_EQ(ParsePipl(actual).size(), 12u);
}

TEST_F(PlateModule, GlobalSetupAnnouncesWhatThePiplSays) {
  std::map<uint32_t, uint32_t> words;
  for (const PiplProperty &p : ParsePipl(PiplOf(module_)))
    if (p.value.size() == 4) words[p.key] = ReadU32(p.value.data());
  sim::Host host(Entry());
  ASSERT_EQ(host.GlobalSetup(), PF_Err_NONE);
  EXPECT_EQ(host.out_data().my_version, words[FourCC("eVER")]);
  EXPECT_EQ(uint32_t(host.out_data().out_flags), words[FourCC("eGLO")]);
  EXPECT_EQ(uint32_t(host.out_data().out_flags2), words[FourCC("eGL2")]);
  EXPECT_EQ(host.GlobalSetdown(), PF_Err_NONE);
  EXPECT_TRUE(host.problems().empty()) << host.ProblemsText();
}

}  // namespace
