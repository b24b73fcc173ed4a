/*
 * Loads a whole ELF file into memory and extracts its dynamic symbols, the libraries it needs and
 * its soname. The identification bytes come first, because they fix the byte order and word size
 * by which all later numbers are read. All section headers are then collected before any is
 * interpreted, since a section may name its string table by an index further on. The dynamic
 * sections are walked last, with names looked up through that link. A failed check ends the read
 * with an empty result and a message that starts with or contains the path.
 */
#include "elf_file.h"

#include <elf.h>

#include <cstring>
#include <fstream>

namespace gthr_test {
namespace {

// The file's bytes and the byte order and class to read them with. Every
// read is bounds-checked: a truncated file is an error, never a crash.
struct Reader {
    std::vector<unsigned char> bytes;
    bool big = false;
    bool wide = false;  // ELFCLASS64

    // Compares by subtraction because offset + size could wrap around for values taken from a
    // file; the first test keeps the subtraction from going below zero. With 100 bytes, offset 96
    // and size 8, only 4 remain and the answer is false.
    bool has(uint64_t offset, uint64_t size) const
    {
        return offset <= bytes.size() && size <= bytes.size() - offset;
    }
    // Does not check the range itself: the caller must have done so with has(), and must have set
    // big first. The bytes 01 02 give 0x0102 when big is set and 0x0201 when it is not.
    uint64_t get(uint64_t offset, unsigned size) const
    {
        uint64_t value = 0;
        for (unsigned i = 0; i < size; ++i) {
            const unsigned shift = big ? 8 * (size - 1 - i) : 8 * i;
            value |= uint64_t(bytes[offset + i]) << shift;
        }
        return value;
    }
    // A word whose width follows the class (addresses, offsets, sizes).
    unsigned word() const { return wide ? 8 : 4; }
    std::string string_at(uint64_t table, uint64_t table_size, uint64_t index) const
    {
        // An index outside the table gives an empty string, not an error. A name without a
        // terminator is cut off at the end of the table.
        if (index >= table_size || !has(table, table_size))
            return {};
        const char *start = reinterpret_cast<const char *>(&bytes[table + index]);
        return std::string(start, strnlen(start, table_size - index));
    }
};

// The header fields used here, widened so that both classes share one form. For the dynamic
// sections link is the index of the string table that holds their names.
struct Section {
    uint32_t type;
    uint32_t link;
    uint64_t offset;
    uint64_t size;
    uint64_t entsize;
};

}  // namespace

std::optional<ElfFile> read_elf(const std::string &path, std::string &error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return std::nullopt;
    }
    Reader r;
    in.seekg(0, std::ios::end);
    r.bytes.resize(size_t(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char *>(r.bytes.data()), std::streamsize(r.bytes.size()));
    if (!in) {
        error = "cannot read " + path;
        return std::nullopt;
    }
    // The length is tested first, since the comparison and the class and byte order read below all
    // lie within these EI_NIDENT bytes.
    if (!r.has(0, EI_NIDENT) || std::memcmp(r.bytes.data(), ELFMAG, SELFMAG) != 0) {
        error = path + " is not an ELF file";
        return std::nullopt;
    }
    ElfFile elf;
    elf.elf_class = r.bytes[EI_CLASS];
    elf.big_endian = r.bytes[EI_DATA] == ELFDATA2MSB;
    if ((elf.elf_class != ELFCLASS32 && elf.elf_class != ELFCLASS64) ||
        (r.bytes[EI_DATA] != ELFDATA2LSB && r.bytes[EI_DATA] != ELFDATA2MSB)) {
        error = path + ": unknown ELF class or byte order";
        return std::nullopt;
    }
    // Both must be set before the first get() or word() call.
    r.big = elf.big_endian;
    r.wide = elf.elf_class == ELFCLASS64;

    // File header: e_machine at 18; then e_shoff, e_shentsize, e_shnum at
    // offsets that depend on the class.
    const uint64_t ehsize = r.wide ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
    if (!r.has(0, ehsize)) {
        error = path + ": truncated file header";
        return std::nullopt;
    }
    elf.machine = unsigned(r.get(18, 2));
    const uint64_t shoff = r.get(r.wide ? 40 : 32, r.word());
    const unsigned shentsize = unsigned(r.get(r.wide ? 58 : 46, 2));
    const unsigned shnum = unsigned(r.get(r.wide ? 60 : 48, 2));

    std::vector<Section> sections;
    for (unsigned i = 0; i < shnum; ++i) {
        const uint64_t at = shoff + uint64_t(i) * shentsize;
        if (!r.has(at, shentsize)) {
            error = path + ": truncated section headers";
            return std::nullopt;
        }
        Section s;
        // The type sits at 4 in both classes, behind a 4-byte name; the fields after it move apart
        // because flags and address widen to 8 bytes.
        s.type = uint32_t(r.get(at + 4, 4));
        if (r.wide) {
            s.offset = r.get(at + 24, 8);
            s.size = r.get(at + 32, 8);
            s.link = uint32_t(r.get(at + 40, 4));
            s.entsize = r.get(at + 56, 8);
        } else {
            s.offset = r.get(at + 16, 4);
            s.size = r.get(at + 20, 4);
            s.link = uint32_t(r.get(at + 24, 4));
            s.entsize = r.get(at + 36, 4);
        }
        sections.push_back(s);
    }

    bool seen_dynsym = false;
    // A dynamic section whose link lies outside the table is passed over without an error of its
    // own, so a symbol table with such a link counts as absent in the end.
    for (const Section &s : sections) {
        if ((s.type != SHT_DYNSYM && s.type != SHT_DYNAMIC) || s.link >= sections.size())
            continue;
        const Section &strtab = sections[s.link];
        if (s.entsize == 0 || !r.has(s.offset, s.size)) {
            error = path + ": bad dynamic section";
            return std::nullopt;
        }
        // Rounds down, so a partial entry at the end is ignored: 40 bytes in entries of 16 give 2.
        const uint64_t count = s.size / s.entsize;
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t at = s.offset + i * s.entsize;
            if (s.type == SHT_DYNSYM) {
                // Elf32_Sym: name, value, size, info, other, shndx.
                // Elf64_Sym: name, info, other, shndx, value, size.
                const uint64_t name = r.get(at, 4);
                const unsigned info = unsigned(r.get(at + (r.wide ? 4 : 12), 1));
                const unsigned shndx = unsigned(r.get(at + (r.wide ? 6 : 14), 2));
                if (i == 0)
                    continue;  // the null symbol
                // The info byte holds the type in its low four bits and the binding in the high
                // four: 0x12 gives type 2 and binding 1.
                elf.dynamic_symbols.push_back({r.string_at(strtab.offset, strtab.size, name),
                                               info & 0xf, info >> 4, shndx != SHN_UNDEF});
            } else {
                const uint64_t tag = r.get(at, r.word());
                const uint64_t value = r.get(at + r.word(), r.word());
                if (tag == DT_NULL)
                    break;
                if (tag == DT_NEEDED)
                    elf.needed.push_back(r.string_at(strtab.offset, strtab.size, value));
                else if (tag == DT_SONAME)
                    elf.soname = r.string_at(strtab.offset, strtab.size, value);
            }
        }
        seen_dynsym |= s.type == SHT_DYNSYM;
    }
    // Only the symbol table is required. A file without a dynamic section is accepted, with needed
    // and soname left empty.
    if (!seen_dynsym) {
        error = path + ": no dynamic symbol table";
        return std::nullopt;
    }
    return elf;
}

}  // namespace gthr_test
