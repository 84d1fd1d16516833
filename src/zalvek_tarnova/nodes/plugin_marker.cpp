/*
 * Walks the ELF structure with plain file reads: file header, section table, name table, then the
 * first four bytes of the marker section. A failed check or short read gives nullopt, so the
 * caller cannot tell a damaged file from a missing marker.
 */
#include "zalvek_tarnova/nodes/plugin_marker.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace tarnova::plugin {

namespace {

template <class T>
bool read_at(std::ifstream& in, std::uint64_t offset, T& out) {
  // A failed seek needs no check of its own: the stream stays failed and the read below then fails
  // too.
  in.seekg(static_cast<std::streamoff>(offset));
  return static_cast<bool>(in.read(reinterpret_cast<char*>(&out), sizeof out));
}

}  // namespace

std::optional<std::uint32_t> read_plugin_marker(const std::filesystem::path& library) {
  std::ifstream in(library, std::ios::binary);
  Elf64_Ehdr eh{};
  if (!in || !read_at(in, 0, eh)) return std::nullopt;
  // The entry size must match for the table to be read as an array, and the name table's index
  // must lie inside it.
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 ||
      eh.e_shstrndx >= eh.e_shnum)
    return std::nullopt;
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  in.seekg(static_cast<std::streamoff>(eh.e_shoff));
  if (!in.read(reinterpret_cast<char*>(sections.data()),
               static_cast<std::streamsize>(sections.size() * sizeof(Elf64_Shdr))))
    return std::nullopt;
  // Section names: a bounded read of the name table, enough for the names
  // a library has (a damaged header cannot make it allocate much).
  const Elf64_Shdr& names = sections[eh.e_shstrndx];
  if (names.sh_size == 0 || names.sh_size > (1u << 20)) return std::nullopt;
  std::string table(names.sh_size, '\0');
  in.seekg(static_cast<std::streamoff>(names.sh_offset));
  if (!in.read(table.data(), static_cast<std::streamsize>(table.size()))) return std::nullopt;
  for (const Elf64_Shdr& s : sections) {
    // The string's own terminator stops strcmp even when the table's last name has none.
    if (s.sh_name >= table.size() || s.sh_type != SHT_PROGBITS) continue;
    if (std::strcmp(table.c_str() + s.sh_name, kPluginMarkerSection) != 0) continue;
    std::uint32_t marker = 0;
    if (s.sh_size < sizeof marker || !read_at(in, s.sh_offset, marker)) return std::nullopt;
    return marker;
  }
  return std::nullopt;
}

}  // namespace tarnova::plugin
