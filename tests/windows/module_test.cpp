// The Windows module as a host sees it: loaded with LoadLibrary, its one
// export read from the loaded image's headers, its imports, its PiPL resource
// byte for byte, and global set-up agreeing with what the PiPL announces.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "ae_effect.h"
#include "pe_image.h"
#include "sim.h"

namespace {

using namespace pe;

// The PiPL as the host expects it, written out by hand. Four-character codes
// are little-endian integers whose high byte is the first character, so they
// read backwards; every value is padded to four bytes from its own start.
const uint8_t kExpectedPipl[] = {
    0x01, 0x00,              // version 1
    0x00, 0x00, 0x00, 0x00,  // reserved
    0x0C, 0x00, 0x00, 0x00,  // 12 properties
    // kind: eFKT
    'M', 'I', 'B', '8', 'd', 'n', 'i', 'k', 0, 0, 0, 0, 4, 0, 0, 0,  //
    'T', 'K', 'F', 'e',                                              //
    // name: Pascal "Morvalen", 9 bytes padded to 12
    'M', 'I', 'B', '8', 'e', 'm', 'a', 'n', 0, 0, 0, 0, 12, 0, 0, 0,  //
    8, 'M', 'o', 'r', 'v', 'a', 'l', 'e', 'n', 0, 0, 0,               //
    // catg: Pascal "Zorvik Tools", 13 bytes padded to 16
    'M', 'I', 'B', '8', 'g', 't', 'a', 'c', 0, 0, 0, 0, 16, 0, 0, 0,          //
    12, 'Z', 'o', 'r', 'v', 'i', 'k', ' ', 'T', 'o', 'o', 'l', 's', 0, 0, 0,  //
    // 8664: "EntryPointFunc" and its NUL, 15 bytes padded to 16
    'M', 'I', 'B', '8', '4', '6', '6', '8', 0, 0, 0, 0, 16, 0, 0, 0,             //
    'E', 'n', 't', 'r', 'y', 'P', 'o', 'i', 'n', 't', 'F', 'u', 'n', 'c', 0, 0,  //
    // ePVR: major 2, minor 0
    'M', 'I', 'B', '8', 'R', 'V', 'P', 'e', 0, 0, 0, 0, 4, 0, 0, 0,  //
    2, 0, 0, 0,                                                      //
    // eSVR: major 13, minor 0
    'M', 'I', 'B', '8', 'R', 'V', 'S', 'e', 0, 0, 0, 0, 4, 0, 0, 0,  //
    13, 0, 0, 0,                                                     //
    // eVER: 0x00080600, version 1.0.0, release, build 0
    'M', 'I', 'B', '8', 'R', 'E', 'V', 'e', 0, 0, 0, 0, 4, 0, 0, 0,  //
    0x00, 0x06, 0x08, 0x00,                                          //
    // eINF: 16-bit 0 (length 2), then two bytes of padding
    'M', 'I', 'B', '8', 'F', 'N', 'I', 'e', 0, 0, 0, 0, 2, 0, 0, 0,  //
    0, 0, 0, 0,                                                      //
    // eGLO: 0x06000000, deep colour aware, send update params UI
    'M', 'I', 'B', '8', 'O', 'L', 'G', 'e', 0, 0, 0, 0, 4, 0, 0, 0,  //
    0x00, 0x00, 0x00, 0x06,                                          //
    // eGL2: 0x00001400, smart render, float colour aware
    'M', 'I', 'B', '8', '2', 'L', 'G', 'e', 0, 0, 0, 0, 4, 0, 0, 0,  //
    0x00, 0x14, 0x00, 0x00,                                          //
    // eMNA: Pascal "ADBE ZorvikToolsMorvalen", 25 bytes padded to 28
    'M', 'I', 'B', '8', 'A', 'N', 'M', 'e', 0, 0, 0, 0, 28, 0, 0, 0,                //
    24, 'A', 'D', 'B', 'E', ' ', 'Z', 'o', 'r', 'v', 'i', 'k', 'T', 'o', 'o', 'l',  //
    's', 'M', 'o', 'r', 'v', 'a', 'l', 'e', 'n', 0, 0, 0,                           //
    // aeFL: 0
    'M', 'I', 'B', '8', 'L', 'F', 'e', 'a', 0, 0, 0, 0, 4, 0, 0, 0,  //
    0, 0, 0, 0,                                                      //
};
static_assert(sizeof(kExpectedPipl) == 306, "10-byte header and twelve padded properties");

std::string ModulePath() { return sim::Module::DefaultPath(); }

class WindowsModule : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    path_ = ModulePath();
    module_ = LoadLibraryA(path_.c_str());
    load_error_ = module_ ? 0 : GetLastError();
  }
  static void TearDownTestSuite() {
    if (module_) FreeLibrary(module_);
    module_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(module_, nullptr) << "LoadLibrary(" << path_ << ") failed, error " << load_error_;
  }

  static PF_EntryPointFunc Entry() {
    // Through void (*)(): FARPROC and the entry's type are unrelated function types.
    return reinterpret_cast<PF_EntryPointFunc>(
        reinterpret_cast<void (*)()>(GetProcAddress(module_, "EntryPointFunc")));
  }

  static std::vector<uint8_t> PiplBytes() { return PiplOf(module_); }

  static std::string path_;
  static HMODULE module_;
  static DWORD load_error_;
};

std::string WindowsModule::path_;
HMODULE WindowsModule::module_ = nullptr;
DWORD WindowsModule::load_error_ = 0;

TEST_F(WindowsModule, IsA64BitDll) {
  const IMAGE_NT_HEADERS64 *nt = Image(module_).nt();
  EXPECT_EQ(nt->Signature, DWORD(IMAGE_NT_SIGNATURE));
  EXPECT_EQ(nt->FileHeader.Machine, IMAGE_FILE_MACHINE_AMD64);
  EXPECT_TRUE(nt->FileHeader.Characteristics & IMAGE_FILE_DLL);
  EXPECT_EQ(nt->OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR64_MAGIC);
}

TEST_F(WindowsModule, ExportsOnlyEntryPointFuncAsOrdinalOne) {
  const Image image(module_);
  const IMAGE_DATA_DIRECTORY &dir = image.Directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
  ASSERT_NE(dir.VirtualAddress, 0u) << "no export directory";
  const auto *exports = image.At<IMAGE_EXPORT_DIRECTORY>(dir.VirtualAddress);

  EXPECT_STREQ(image.At<char>(exports->Name), "Morvalen.aex");
  EXPECT_EQ(exports->Base, 1u);
  ASSERT_EQ(exports->NumberOfFunctions, 1u);
  ASSERT_EQ(exports->NumberOfNames, 1u);
  // Undecorated: no leading underscore, no @size, no C++ mangling.
  EXPECT_STREQ(image.At<char>(image.At<DWORD>(exports->AddressOfNames)[0]), "EntryPointFunc");
  EXPECT_EQ(exports->Base + image.At<WORD>(exports->AddressOfNameOrdinals)[0], 1u);

  const DWORD function_rva = image.At<DWORD>(exports->AddressOfFunctions)[0];
  const auto by_name = reinterpret_cast<const uint8_t *>(Entry());
  const auto by_ordinal =
      reinterpret_cast<const uint8_t *>(GetProcAddress(module_, MAKEINTRESOURCEA(1)));
  ASSERT_NE(by_name, nullptr);
  EXPECT_EQ(by_name, image.base() + function_rva);
  EXPECT_EQ(by_ordinal, by_name);
}

// Mapped without resolving its imports, so that a missing DLL is named here
// rather than failing the load.
TEST(WindowsModuleImports, OnlySystemDlls) {
  const std::string path = ModulePath();
  HMODULE module = LoadLibraryExA(path.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
  ASSERT_NE(module, nullptr) << "cannot map " << path << ", error " << GetLastError();
  const Image image(module);
  std::vector<std::string> dlls;
  const IMAGE_DATA_DIRECTORY &imports = image.Directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
  if (imports.VirtualAddress != 0) {
    for (const auto *d = image.At<IMAGE_IMPORT_DESCRIPTOR>(imports.VirtualAddress); d->Name != 0;
         ++d)
      dlls.push_back(image.At<char>(d->Name));
  }
  const IMAGE_DATA_DIRECTORY &delayed = image.Directory(IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT);
  if (delayed.VirtualAddress != 0) {
    for (const auto *d = image.At<IMAGE_DELAYLOAD_DESCRIPTOR>(delayed.VirtualAddress);
         d->DllNameRVA != 0; ++d)
      dlls.push_back(image.At<char>(d->DllNameRVA));
  }
  FreeLibrary(module);

  EXPECT_NE(std::find_if(dlls.begin(), dlls.end(),
                         [](const std::string &n) { return Lower(n) == "kernel32.dll"; }),
            dlls.end());
  for (const std::string &dll : dlls) EXPECT_TRUE(IsSystemDll(dll)) << "imports " << dll;
}

TEST_F(WindowsModule, HasOnePiplResourceInEnglish) {
  std::vector<uintptr_t> ids;
  EnumResourceNamesA(
      module_, "PIPL",
      [](HMODULE, LPCSTR, LPSTR name, LONG_PTR out) -> BOOL {
        reinterpret_cast<std::vector<uintptr_t> *>(out)->push_back(
            IS_INTRESOURCE(name) ? reinterpret_cast<uintptr_t>(name) : 0);
        return TRUE;
      },
      reinterpret_cast<LONG_PTR>(&ids));
  EXPECT_EQ(ids, std::vector<uintptr_t>{16000});

  std::vector<WORD> languages;
  EnumResourceLanguagesA(
      module_, "PIPL", MAKEINTRESOURCEA(16000),
      [](HMODULE, LPCSTR, LPCSTR, WORD language, LONG_PTR out) -> BOOL {
        reinterpret_cast<std::vector<WORD> *>(out)->push_back(language);
        return TRUE;
      },
      reinterpret_cast<LONG_PTR>(&languages));
  EXPECT_EQ(languages, std::vector<WORD>{1033});
}

TEST_F(WindowsModule, PiplResourceHoldsTheExpectedBytes) {
  const std::vector<uint8_t> actual = PiplBytes();
  const std::vector<uint8_t> expected(std::begin(kExpectedPipl), std::end(kExpectedPipl));
  EXPECT_EQ(actual.size(), expected.size());
  const std::size_t common = std::min(actual.size(), expected.size());
  const auto diff = std::mismatch(actual.begin(), actual.begin() + common, expected.begin());
  if (diff.first != actual.begin() + common)
    ADD_FAILURE() << "first difference at byte " << (diff.first - actual.begin()) << ": 0x"
                  << std::hex << int(*diff.first) << ", expected 0x" << int(*diff.second);
}

TEST_F(WindowsModule, PiplPropertiesParseInOrder) {
  const std::vector<PiplProperty> properties = ParsePipl(PiplBytes());
  const uint32_t keys[] = {FourCC("kind"), FourCC("name"), FourCC("catg"), FourCC("8664"),
                           FourCC("ePVR"), FourCC("eSVR"), FourCC("eVER"), FourCC("eINF"),
                           FourCC("eGLO"), FourCC("eGL2"), FourCC("eMNA"), FourCC("aeFL")};
  ASSERT_EQ(properties.size(), std::size(keys));
  for (std::size_t i = 0; i < properties.size(); ++i) {
    SCOPED_TRACE("property " + std::to_string(i + 1));
    EXPECT_EQ(properties[i].vendor, FourCC("8BIM"));
    EXPECT_EQ(properties[i].key, keys[i]);
    EXPECT_EQ(properties[i].id, 0u);
  }
  EXPECT_EQ(ReadU32(properties[0].value.data()), FourCC("eFKT"));
  // The code entry names the export the host will look up.
  EXPECT_STREQ(reinterpret_cast<const char *>(properties[3].value.data()), "EntryPointFunc");
  EXPECT_NE(GetProcAddress(module_, reinterpret_cast<const char *>(properties[3].value.data())),
            nullptr);
}

TEST_F(WindowsModule, GlobalSetupAnnouncesWhatThePiplSays) {
  std::map<uint32_t, uint32_t> words;
  for (const PiplProperty &p : ParsePipl(PiplBytes()))
    if (p.value.size() == 4) words[p.key] = ReadU32(p.value.data());
  ASSERT_EQ(words.count(FourCC("eVER")), 1u);
  ASSERT_EQ(words.count(FourCC("eGLO")), 1u);
  ASSERT_EQ(words.count(FourCC("eGL2")), 1u);

  ASSERT_NE(Entry(), nullptr);
  sim::Host host(Entry());
  ASSERT_EQ(host.GlobalSetup(), PF_Err_NONE);
  EXPECT_EQ(host.out_data().my_version, words[FourCC("eVER")]);
  EXPECT_EQ(uint32_t(host.out_data().out_flags), words[FourCC("eGLO")]);
  EXPECT_EQ(uint32_t(host.out_data().out_flags2), words[FourCC("eGL2")]);
  EXPECT_EQ(host.GlobalSetdown(), PF_Err_NONE);
  EXPECT_TRUE(host.problems().empty()) << host.ProblemsText();
}

}  // namespace
