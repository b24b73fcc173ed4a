// The program as built: what its dynamic symbol table exports, which
// libraries it needs, and that it runs. Read from the file itself, so the
// same checks hold for the PowerPC build.

#include <elf.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "elf_file.h"
#include "header_view.h"

namespace {

using gthr_test::ElfFile;

ElfFile read_or_fail(const std::string &path)
{
    std::string error;
    auto elf = gthr_test::read_elf(path, error);
    if (!elf)
        ADD_FAILURE() << error;
    return elf.value_or(ElfFile{});
}

// The names in exports.list, in file order.
std::vector<std::string> listed_exports()
{
    std::ifstream in(GTHR_EXPORTS_LIST);
    std::vector<std::string> names;
    const std::regex entry(R"(^\s*([A-Za-z_][A-Za-z0-9_]*)\s*;)");
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, entry))
            names.push_back(m[1]);
    }
    return names;
}

bool is_sanitizer_runtime(const std::string &lib)
{
    return std::regex_match(lib, std::regex(R"(lib(a|ub|t|l|hwa)san\.so.*)"));
}

TEST(ElfReader, ReadsTheClassAndByteOrderOfThisBuild)
{
    ElfFile self = read_or_fail("/proc/self/exe");
    EXPECT_EQ(self.elf_class, sizeof(void *) == 8 ? unsigned(ELFCLASS64) : unsigned(ELFCLASS32));
    EXPECT_EQ(self.big_endian, __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__);
    ElfFile main = read_or_fail(GTHR_MAIN_PATH);
    EXPECT_EQ(main.machine, self.machine);
    EXPECT_FALSE(main.dynamic_symbols.empty());

    std::string error;
    EXPECT_FALSE(gthr_test::read_elf(GTHR_EXPORTS_LIST, error));
    EXPECT_NE(error.find("not an ELF file"), std::string::npos) << error;
}

TEST(ProgramLinkage, ExportsExactlyTheListedFunctions)
{
    const std::vector<std::string> listed = listed_exports();
    ASSERT_EQ(listed.size(), 8u);

    ElfFile main = read_or_fail(GTHR_MAIN_PATH);
    std::set<std::string> functions;
    std::set<std::string> others;
    for (const auto &sym : main.dynamic_symbols) {
        // Local entries (the PowerPC linker keeps a section symbol there)
        // are no exports.
        if (!sym.defined || sym.binding == STB_LOCAL)
            continue;
        if (sym.type == STT_FUNC || sym.type == STT_GNU_IFUNC)
            functions.insert(sym.name);
        else
            others.insert(sym.name);
    }
    EXPECT_EQ(functions, std::set<std::string>(listed.begin(), listed.end()));
    // Besides them, only what the C start-up files define may be there.
    others.erase("_IO_stdin_used");
    EXPECT_TRUE(others.empty()) << "also exported: " << testing::PrintToString(others);
}

TEST(ProgramLinkage, NeedsHelloThenLibgccThenLibc)
{
    ElfFile main = read_or_fail(GTHR_MAIN_PATH);
    std::vector<std::string> needed = main.needed;
#ifdef GTHR_SANITIZED
    // A sanitizer build also needs the sanitizer's runtime, which the
    // compiler driver puts first; the rest must be as in any other build.
    const auto runtimes = std::count_if(needed.begin(), needed.end(), is_sanitizer_runtime);
    EXPECT_GT(runtimes, 0) << testing::PrintToString(main.needed);
    std::erase_if(needed, is_sanitizer_runtime);
#endif
    const std::vector<std::string> expected = {"libhello.so", "libgcc_s.so.1", "libc.so.6"};
    EXPECT_EQ(needed, expected);

    const auto hello = std::find_if(main.dynamic_symbols.begin(), main.dynamic_symbols.end(),
                                    [](const auto &sym) { return sym.name == "hello"; });
    ASSERT_NE(hello, main.dynamic_symbols.end());
    EXPECT_FALSE(hello->defined);
}

TEST(HelloLibrary, HasItsSonameAndDefinesHello)
{
    ElfFile hello = read_or_fail(GTHR_HELLO_PATH);
    EXPECT_EQ(hello.soname, "libhello.so");
    const auto sym = std::find_if(hello.dynamic_symbols.begin(), hello.dynamic_symbols.end(),
                                  [](const auto &s) { return s.name == "hello"; });
    ASSERT_NE(sym, hello.dynamic_symbols.end());
    EXPECT_TRUE(sym->defined);
    EXPECT_EQ(sym->type, unsigned(STT_FUNC));
}

TEST(Program, PrintsHellosLineAndExitsWithZero)
{
    const std::string command = std::string(GTHR_EMULATOR) + " '" GTHR_MAIN_PATH "' 2>&1";
    FILE *out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, out))
        text += buffer;
    const int status = pclose(out);
    ASSERT_TRUE(WIFEXITED(status)) << text;
    EXPECT_EQ(WEXITSTATUS(status), 0) << text;
    EXPECT_EQ(text.rfind("hello", 0), 0u) << text;
    EXPECT_EQ(text.find("not available"), std::string::npos) << text;
}

// Every language and standard a caller may compile the header in (C11,
// C++20, C90, C++98) lays its types out alike.
TEST(PublicHeader, EveryLanguageAgreesOnTheLayout)
{
    const gthr_header_view &c = gthr_c_view;
    const struct {
        const char *language;
        const gthr_header_view &view;
    } others[] = {{"C++", gthr_cxx_view}, {"C90", gthr_c90_view}, {"C++98", gthr_cxx98_view}};
    EXPECT_EQ(c.gthreads, 1);
    for (const auto &other : others) {
        SCOPED_TRACE(other.language);
        const gthr_header_view &cxx = other.view;
        for (int i = 0; i < GTHR_VIEW_TYPES; ++i) {
            SCOPED_TRACE(cxx.names[i]);
            EXPECT_STREQ(c.names[i], cxx.names[i]);
            EXPECT_EQ(c.sizes[i], cxx.sizes[i]);
            EXPECT_EQ(c.aligns[i], cxx.aligns[i]);
        }
        EXPECT_EQ(c.once_data2_offset, cxx.once_data2_offset);
        EXPECT_EQ(c.time_nanoseconds_offset, cxx.time_nanoseconds_offset);
        EXPECT_EQ(cxx.gthreads, 1);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NE(c.init_functions[i], nullptr);
            EXPECT_EQ(c.init_functions[i], cxx.init_functions[i]) << "init function " << i;
        }
        // __GTHREAD_ONCE_INIT is the all-zero record in every language.
        ASSERT_EQ(c.sizes[0], 8u);
        const auto *c_once = static_cast<const unsigned char *>(c.once_init);
        const auto *cxx_once = static_cast<const unsigned char *>(cxx.once_init);
        for (size_t i = 0; i < c.sizes[0]; ++i) {
            EXPECT_EQ(c_once[i], 0) << "byte " << i;
            EXPECT_EQ(cxx_once[i], 0) << "byte " << i;
        }
    }
}

}  // namespace
