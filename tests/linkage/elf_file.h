#ifndef GTHR_TEST_ELF_FILE_H
#define GTHR_TEST_ELF_FILE_H

// A small reader of ELF files, for the linkage tests: the dynamic symbol
// table and the dynamic section of an executable or shared object. Reads
// 32- and 64-bit files of either byte order, so a test built for PowerPC
// reads PowerPC files wherever it runs.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace gthr_test {

struct ElfSymbol {
    std::string name;
    unsigned type;     // STT_*
    unsigned binding;  // STB_*
    bool defined;      // section index other than SHN_UNDEF
};

struct ElfFile {
    unsigned elf_class = 0;  // ELFCLASS32 or ELFCLASS64
    bool big_endian = false;
    unsigned machine = 0;    // EM_*
    std::vector<ElfSymbol> dynamic_symbols;
    std::vector<std::string> needed;  // DT_NEEDED, in order
    std::string soname;               // DT_SONAME, empty when absent
};

// Reads the file at path; on failure returns nothing and says why in error.
std::optional<ElfFile> read_elf(const std::string &path, std::string &error);

}  // namespace gthr_test

#endif
