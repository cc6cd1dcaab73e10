/*
 * Loads a whole ELF file into memory and walks its section headers to collect the names that
 * matter to the dynamic linker. read_elf_dynamic checks the header, copies out the section table,
 * then reads the dynamic symbol and dynamic sections, taking names from the string table each one
 * links to. The result holds its own copies of the strings, so it outlives the file image. A file
 * that does not open, is too short or is not 64-bit ELF ends in an exception.
 */
#pragma once

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

// What a 64-bit ELF shared object offers and needs at load time: its dynamic
// symbol table, its DT_NEEDED entries and its soname, read from the file.
struct ElfDynamicInfo {
  struct Symbol {
    std::string name;
    std::uint64_t value;  // st_value: offset from the load address
    bool defined;         // st_shndx != SHN_UNDEF
    unsigned char type;   // STT_*
    unsigned char bind;   // STB_*
  };
  std::vector<Symbol> symbols;
  std::vector<std::string> needed;
  std::string soname;

  // Gives the first symbol of that name, defined or merely imported, so a caller looking for an
  // export must check `defined` too. The pointer goes into `symbols` and lasts only while that
  // vector is left unchanged.
  const Symbol* find(const std::string& name) const {
    for (const Symbol& symbol : symbols) {
      if (symbol.name == name) return &symbol;
    }
    return nullptr;
  }
};

inline ElfDynamicInfo read_elf_dynamic(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot open " + path);
  const std::vector<char> image((std::istreambuf_iterator<char>(file)),
                                std::istreambuf_iterator<char>());

  auto at = [&](std::size_t offset, std::size_t size) -> const char* {
    // Comparing with the space left, not with offset + size, keeps a huge offset from wrapping
    // round and passing the check.
    if (offset > image.size() || size > image.size() - offset) {
      throw std::runtime_error(path + ": truncated ELF file");
    }
    return image.data() + offset;
  };
  auto read = [&](auto& out, std::size_t offset) {
    // Copied instead of cast, as a file offset need not suit the struct's alignment.
    std::memcpy(&out, at(offset, sizeof(out)), sizeof(out));
  };
  auto text = [&](const Elf64_Shdr& strings, std::size_t index) {
    const char* begin = at(strings.sh_offset + index, 1);
    const std::size_t room = strings.sh_size - index;
    return std::string(begin, strnlen(begin, room));
  };

  Elf64_Ehdr header;
  read(header, 0);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) {
    throw std::runtime_error(path + ": not a 64-bit ELF file");
  }
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  for (std::size_t i = 0; i < sections.size(); ++i) {
    read(sections[i], header.e_shoff + i * header.e_shentsize);
  }

  ElfDynamicInfo info;
  for (const Elf64_Shdr& section : sections) {
    if (section.sh_type == SHT_DYNSYM) {
      const Elf64_Shdr& strings = sections.at(section.sh_link);
      for (std::size_t offset = 0; offset + sizeof(Elf64_Sym) <= section.sh_size;
           offset += sizeof(Elf64_Sym)) {
        Elf64_Sym symbol;
        read(symbol, section.sh_offset + offset);
        // Unnamed entries, such as the null symbol at index 0, cannot be looked up.
        if (symbol.st_name == 0) continue;
        info.symbols.push_back({text(strings, symbol.st_name), symbol.st_value,
                                symbol.st_shndx != SHN_UNDEF,
                                static_cast<unsigned char>(ELF64_ST_TYPE(symbol.st_info)),
                                static_cast<unsigned char>(ELF64_ST_BIND(symbol.st_info))});
      }
    } else if (section.sh_type == SHT_DYNAMIC) {
      const Elf64_Shdr& strings = sections.at(section.sh_link);
      for (std::size_t offset = 0; offset + sizeof(Elf64_Dyn) <= section.sh_size;
           offset += sizeof(Elf64_Dyn)) {
        Elf64_Dyn entry;
        read(entry, section.sh_offset + offset);
        // DT_NULL ends the array; the section may hold spare entries after it.
        if (entry.d_tag == DT_NULL) break;
        if (entry.d_tag == DT_NEEDED) info.needed.push_back(text(strings, entry.d_un.d_val));
        if (entry.d_tag == DT_SONAME) info.soname = text(strings, entry.d_un.d_val);
      }
    }
  }
  return info;
}
