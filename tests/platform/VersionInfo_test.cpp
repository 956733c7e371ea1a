/*
 * Checks that a version record reads the same from memory, from the .uvn_version section of an ELF
 * file and from the running program, and that damaged input is refused. The test program is its
 * own specimen: ProgramPath finds it, objcopy extracts its section, and PatchedProgram damages a
 * copy of it in memory. Other records are built with MakeVersionRecord from name and value pairs.
 * Results are written to temporary folders, so the program file stays as it is.
 */
#include "platform/VersionInfo.h"

#include "platform/support/TestEnvironment.h"
#include "platform/support/VersionFiles.h"

#include <cstring>
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace
{
std::string ProgramPath()
{
    // The link is resolved here because the path is passed to objcopy: in that process
    // /proc/self/exe would mean objcopy itself.
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

// Compares field by field, so a failure names the field that differs. The strings must also be in
// the same order.
void ExpectSame(const VersionInfo& a, const VersionInfo& b)
{
    EXPECT_EQ(a.fileVersionMS, b.fileVersionMS);
    EXPECT_EQ(a.fileVersionLS, b.fileVersionLS);
    EXPECT_EQ(a.productVersionMS, b.productVersionMS);
    EXPECT_EQ(a.productVersionLS, b.productVersionLS);
    EXPECT_EQ(a.hasTranslation, b.hasTranslation);
    EXPECT_EQ(a.translation, b.translation);
    EXPECT_EQ(a.strings, b.strings);
}

std::string StringValue(const VersionInfo& info, const std::string& name)
{
    for (const auto& [key, value] : info.strings)
        if (key == name)
            return value;
    // A visible marker, so that a missing name is not mistaken for one with an empty value.
    return "(none)";
}

TEST(VersionInfoTest, OwnRecordHoldsTheCompiledVersion)
{
    VersionInfo info;
    ASSERT_TRUE(VersionInfoOfOwnModule(info));
    // Major goes into the high 16 bits and minor into the low ones: 1.2 would be 0x00010002. The
    // LS half holds patch and build in the same way.
    EXPECT_EQ(info.fileVersionMS, uint32_t{UVN_VERSION_MAJOR} << 16 | UVN_VERSION_MINOR);
    EXPECT_EQ(info.fileVersionLS, uint32_t{UVN_VERSION_PATCH} << 16 | UVN_VERSION_BUILD);
    EXPECT_EQ(info.productVersionMS, info.fileVersionMS);
    EXPECT_TRUE(info.hasTranslation);
    EXPECT_EQ(info.translation, 0x040904b0u);
    EXPECT_EQ(StringValue(info, "ProductName"), UVN_VERSION_PRODUCT);
    EXPECT_EQ(StringValue(info, "CompanyName"), UVN_VERSION_COMPANY);
    EXPECT_EQ(StringValue(info, "SpecialBuild"), UVN_VERSION_SPECIAL_BUILD);
}

// The record read from the program file is the one binutils finds in it.
TEST(VersionInfoTest, ProgramFileCarriesTheRecordObjcopyFinds)
{
    ScopedTempFolder folder;
    const std::string dumped = folder / "section.bin";
    // The last argument names an output file; without one, objcopy would rewrite the program in
    // place.
    const std::string command = "objcopy --dump-section .uvn_version='" + dumped + "' '" + ProgramPath() +
                                "' '" + (folder / "copy") + "'";
    // Also fails when objcopy is not installed, since the shell then returns a nonzero status.
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string bytes = ReadBytes(dumped);
    VersionInfo fromObjcopy, fromFile, own;
    ASSERT_TRUE(VersionInfoParse(bytes.data(), bytes.size(), fromObjcopy));
    ASSERT_TRUE(VersionInfoOfFile(ProgramPath().c_str(), fromFile));
    ASSERT_TRUE(VersionInfoOfOwnModule(own));
    ExpectSame(fromFile, fromObjcopy);
    ExpectSame(fromFile, own);
}

TEST(VersionInfoTest, RecordAddedByObjcopyIsRead)
{
    ScopedTempFolder folder;
    const std::string module = folder / "module.so";
    ASSERT_TRUE(MakeModuleWithRecord(MakeVersionRecord({{"\\FileVersion", "1.2.3.65535"},
                                                        {"\\ProductVersion", "7.8"},
                                                        {"\\Translation", "040704E4"},
                                                        {"FileDescription", "Test module"},
                                                        {"Empty", ""}}),
                                     module));
    VersionInfo info;
    ASSERT_TRUE(VersionInfoOfFile(module.c_str(), info));
    EXPECT_EQ(info.fileVersionMS, 0x00010002u);
    // Parts 3 and 65535 give 0003 and FFFF, the latter being the largest a part can hold. The
    // product version 7.8 has only two parts, so its LS half is 0.
    EXPECT_EQ(info.fileVersionLS, 0x0003FFFFu);
    EXPECT_EQ(info.productVersionMS, 0x00070008u);
    EXPECT_EQ(info.productVersionLS, 0u);
    EXPECT_EQ(info.translation, 0x040704E4u);
    // Names with a leading backslash fill the fixed fields and are not listed here. The rest keep
    // their order, and an entry with an empty value is kept too.
    const std::vector<std::pair<std::string, std::string>> strings = {{"FileDescription", "Test module"},
                                                                      {"Empty", ""}};
    EXPECT_EQ(info.strings, strings);
}

// Patches a copy of the program: the ELF header or the header of our
// section, located by walking the section table here.
std::string PatchedProgram(void (*patch)(std::string& image, Elf64_Ehdr& header, Elf64_Shdr* ours))
{
    std::string image = ReadBytes(ProgramPath());
    Elf64_Ehdr header;
    // The patch works on this copy of the header, which is written back after it has run. Section
    // headers are different: ours points into the image, so changes to it take effect at once.
    std::memcpy(&header, image.data(), sizeof header);
    auto* sections = reinterpret_cast<Elf64_Shdr*>(image.data() + header.e_shoff);
    const char* names = image.data() + sections[header.e_shstrndx].sh_offset;
    // Stays null if no section has the name; the patches that use it rely on the program carrying
    // the record.
    Elf64_Shdr* ours = nullptr;
    for (int i = 0; i < header.e_shnum; ++i)
        if (std::strcmp(names + sections[i].sh_name, ".uvn_version") == 0)
            ours = &sections[i];
    // A patch must not change the size of the image, or sections and ours would point into freed
    // memory. The case that overwrites the record therefore replaces it with the same number of
    // bytes.
    patch(image, header, ours);
    std::memcpy(image.data(), &header, sizeof header);
    return image;
}

TEST(VersionInfoTest, FilesWithoutSoundRecordGiveNothing)
{
    ScopedTempFolder folder;
    const std::string program = ReadBytes(ProgramPath());
    // Makes sure that the cuts at 64 bytes and at half the size really remove something.
    ASSERT_GT(program.size(), 4096u);
    // Each entry breaks one thing on the way to the record. Offsets such as ~0ull - 8 wrap to a
    // small number once a size is added, so a plain sum compared with the file size would let them
    // through. An e_shstrndx equal to e_shnum is one past the last section, and sh_name + 1 drops
    // the leading dot from the section name.
    const struct
    {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"text", "UVNVERSION1 is not an ELF file\n"},
        {"elf header only", program.substr(0, 64)},
        {"half a program", program.substr(0, program.size() / 2)},
        {"table beyond the end",
         PatchedProgram([](std::string&, Elf64_Ehdr& h, Elf64_Shdr*) { h.e_shoff = ~0ull - 8; })},
        {"too many sections",
         PatchedProgram([](std::string&, Elf64_Ehdr& h, Elf64_Shdr*) { h.e_shnum = 0xFFFF; })},
        {"names out of range",
         PatchedProgram([](std::string&, Elf64_Ehdr& h, Elf64_Shdr*) { h.e_shstrndx = h.e_shnum; })},
        {"wrong entry size",
         PatchedProgram([](std::string&, Elf64_Ehdr& h, Elf64_Shdr*) { h.e_shentsize = 32; })},
        {"32-bit class",
         PatchedProgram([](std::string&, Elf64_Ehdr& h, Elf64_Shdr*) { h.e_ident[EI_CLASS] = ELFCLASS32; })},
        {"section beyond the end",
         PatchedProgram([](std::string&, Elf64_Ehdr&, Elf64_Shdr* s) { s->sh_offset = ~0ull - 4; })},
        {"section too large",
         PatchedProgram([](std::string&, Elf64_Ehdr&, Elf64_Shdr* s) { s->sh_size = 1u << 30; })},
        {"record without its end",
         PatchedProgram([](std::string& image, Elf64_Ehdr&, Elf64_Shdr* s)
                        { image.replace(s->sh_offset, s->sh_size, std::string(s->sh_size, 'x')); })},
        {"section name cut",
         PatchedProgram([](std::string&, Elf64_Ehdr&, Elf64_Shdr* s) { s->sh_name += 1; })},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = folder / "damaged";
        ASSERT_TRUE(WriteBytes(path, c.bytes));
        VersionInfo info;
        EXPECT_FALSE(VersionInfoOfFile(path.c_str(), info));
    }
    VersionInfo info;
    // From here on the paths are the problem or the file simply has no such section: a system
    // program, a folder, a missing file, an empty path and null.
    EXPECT_FALSE(VersionInfoOfFile("/bin/true", info));
    EXPECT_FALSE(VersionInfoOfFile(folder.Path().c_str(), info));
    EXPECT_FALSE(VersionInfoOfFile((folder / "missing").c_str(), info));
    EXPECT_FALSE(VersionInfoOfFile("", info));
    EXPECT_FALSE(VersionInfoOfFile(nullptr, info));
}

TEST(VersionInfoTest, ParseRejectsDamagedRecords)
{
    // The mark is 11 characters and a NUL, followed by NUL-terminated names and values. Cutting
    // the record for A and b at 12 + 2 + 2 = 16 bytes keeps the pair but loses the end. The
    // literal with 17 bytes needs its length given, as the string would otherwise stop at the
    // first NUL. 65536 is one more than a part can hold.
    const struct
    {
        const char* name;
        std::string record;
        bool valid;
    } cases[] = {
        {"minimal", MakeVersionRecord({}), true},
        {"short version", MakeVersionRecord({{"\\FileVersion", "1"}}), true},
        {"wrong mark", "UVNVERSION2" + MakeVersionRecord({}).substr(11), false},
        {"no end", MakeVersionRecord({{"A", "b"}}).substr(0, 16), false},
        {"name without value", std::string("UVNVERSION1\0Name\0", 17), false},
        {"five parts", MakeVersionRecord({{"\\FileVersion", "1.2.3.4.5"}}), false},
        {"part too large", MakeVersionRecord({{"\\FileVersion", "1.65536"}}), false},
        {"letters", MakeVersionRecord({{"\\ProductVersion", "1.a"}}), false},
        {"empty part", MakeVersionRecord({{"\\FileVersion", "1..2"}}), false},
        {"trailing dot", MakeVersionRecord({{"\\FileVersion", "1.2."}}), false},
        {"short translation", MakeVersionRecord({{"\\Translation", "0409"}}), false},
        {"translation not hex", MakeVersionRecord({{"\\Translation", "0409g4b0"}}), false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        VersionInfo info;
        EXPECT_EQ(VersionInfoParse(c.record.data(), c.record.size(), info), c.valid);
    }
}

TEST(VersionInfoTest, QueryStringNeedsTheTranslationAndName)
{
    VersionInfo info;
    const std::string record =
        MakeVersionRecord({{"\\Translation", "040904b0"}, {"ProductName", "Vexlo"}, {"Comments", "x"}});
    ASSERT_TRUE(VersionInfoParse(record.data(), record.size(), info));
    // Block and string names match in any case, and so do the hex digits of the translation. A
    // different or shortened translation, an unknown name or a path without a name finds nothing.
    const struct
    {
        const char* subBlock;
        const char* expected; // null: not found
    } cases[] = {
        {"\\StringFileInfo\\040904b0\\ProductName", "Vexlo"},
        {"\\StringFileInfo\\040904B0\\productname", "Vexlo"},
        {"\\stringfileinfo\\040904b0\\Comments", "x"},
        {"\\StringFileInfo\\040904e4\\ProductName", nullptr},
        {"\\StringFileInfo\\0409\\ProductName", nullptr},
        {"\\StringFileInfo\\040904b0\\Missing", nullptr},
        {"\\StringFileInfo\\040904b0", nullptr},
        {"\\VarFileInfo\\Translation", nullptr},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.subBlock);
        std::string value;
        // Stops the test on a mismatch, so value is compared only after a successful query.
        ASSERT_EQ(VersionInfoQueryString(info, c.subBlock, value), c.expected != nullptr);
        if (c.expected)
        {
            EXPECT_EQ(value, c.expected);
        }
    }
    VersionInfo noTranslation;
    const std::string bare = MakeVersionRecord({{"ProductName", "Vexlo"}});
    ASSERT_TRUE(VersionInfoParse(bare.data(), bare.size(), noTranslation));
    std::string value;
    // Without a \Translation entry, asking for 00000000 does not reach the string either.
    EXPECT_FALSE(VersionInfoQueryString(noTranslation, "\\StringFileInfo\\00000000\\ProductName", value));
}
} // namespace
