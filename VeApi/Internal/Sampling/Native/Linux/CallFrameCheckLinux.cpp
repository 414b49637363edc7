#include "VeApi/Internal/Sampling/Native/Linux/CallFrameCheckLinux.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <gelf.h>
#include <libelf.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace kesh {

namespace {

// More than any machine's DWARF register numbers (x86_64 uses up to 130).
constexpr uint64_t kMaxRegister = 256;
constexpr unsigned kMaxSavedStates = 64;

// A cursor over bytes of the section that fails, for good, on reading past their end.
class Reader {
public:
    Reader(uint8_t const* begin, uint8_t const* end) : cursor(begin), limit(end) {}

    uint8_t const* Position() const { return cursor; }
    bool AtEnd() const { return cursor >= limit; }
    bool Failed() const { return failed; }

    void Skip(uint64_t count) {
        if (failed || count > static_cast<uint64_t>(limit - cursor)) {
            failed = true;
            return;
        }
        cursor += count;
    }

    uint8_t Byte() {
        if (failed || cursor >= limit) {
            failed = true;
            return 0;
        }
        return *cursor++;
    }

    // An unsigned or signed LEB128 number; the signed one is only skipped.
    uint64_t LEB128() {
        uint64_t value = 0;
        for (unsigned shift = 0;; shift += 7) {
            uint8_t const byte = Byte();
            if (failed)
                return 0;
            if (shift < 64)
                value |= static_cast<uint64_t>(byte & 0x7F) << shift;
            if ((byte & 0x80) == 0)
                return value;
        }
    }

    // Skips a pointer of the given DW_EH_PE encoding.
    void SkipEncoded(uint8_t encoding, unsigned addressSize) {
        if (encoding == DW_EH_PE_omit)
            return;
        switch (encoding & 0x0F) {
        case DW_EH_PE_absptr: Skip(addressSize); break;
        case DW_EH_PE_uleb128:
        case DW_EH_PE_sleb128: LEB128(); break;
        case DW_EH_PE_udata2:
        case DW_EH_PE_sdata2: Skip(2); break;
        case DW_EH_PE_udata4:
        case DW_EH_PE_sdata4: Skip(4); break;
        case DW_EH_PE_udata8:
        case DW_EH_PE_sdata8: Skip(8); break;
        default: failed = true; break;
        }
    }

private:
    uint8_t const* cursor;
    uint8_t const* limit;
    bool failed = false;
};

// Whether an instruction stream names only small registers and nests few saved states. An
// operation it doesn't know ends the check of the stream: libdw stops at it too.
bool HasSafeInstructions(uint8_t const* begin, uint8_t const* end, unsigned addressSize) {
    Reader reader(begin, end);
    unsigned savedStates = 0;
    auto smallRegister = [&] { return reader.LEB128() < kMaxRegister; };
    while (!reader.AtEnd() && !reader.Failed()) {
        uint8_t const operation = reader.Byte();
        switch (operation & 0xC0) {
        case DW_CFA_advance_loc:
        case DW_CFA_restore:
            continue;  // the register is in the low six bits
        case DW_CFA_offset:
            reader.LEB128();
            continue;
        default:
            break;
        }
        switch (operation) {
        case DW_CFA_nop:
        case DW_CFA_GNU_window_save:
            break;
        case DW_CFA_set_loc: reader.Skip(addressSize); break;
        case DW_CFA_advance_loc1: reader.Skip(1); break;
        case DW_CFA_advance_loc2: reader.Skip(2); break;
        case DW_CFA_advance_loc4: reader.Skip(4); break;
        case DW_CFA_MIPS_advance_loc8: reader.Skip(8); break;
        case DW_CFA_remember_state:
            if (++savedStates > kMaxSavedStates)
                return false;
            break;
        case DW_CFA_restore_state:
            if (savedStates > 0)
                --savedStates;
            break;
        case DW_CFA_restore_extended:
        case DW_CFA_undefined:
        case DW_CFA_same_value:
        case DW_CFA_def_cfa_register:
            if (!smallRegister())
                return false;
            break;
        case DW_CFA_offset_extended:
        case DW_CFA_offset_extended_sf:
        case DW_CFA_def_cfa:
        case DW_CFA_def_cfa_sf:
        case DW_CFA_val_offset:
        case DW_CFA_val_offset_sf:
        case DW_CFA_GNU_negative_offset_extended:
            if (!smallRegister())
                return false;
            reader.LEB128();
            break;
        case DW_CFA_register:
            if (!smallRegister() || !smallRegister())
                return false;
            break;
        case DW_CFA_def_cfa_offset:
        case DW_CFA_def_cfa_offset_sf:
        case DW_CFA_GNU_args_size:
            reader.LEB128();
            break;
        case DW_CFA_def_cfa_expression:
            reader.Skip(reader.LEB128());
            break;
        case DW_CFA_expression:
        case DW_CFA_val_expression:
            if (!smallRegister())
                return false;
            reader.Skip(reader.LEB128());
            break;
        default:
            return true;
        }
    }
    return true;
}

// What an FDE needs to know of its CIE to find its instructions.
struct CIEFormat {
    uint8_t pointerEncoding = DW_EH_PE_absptr;
    bool hasAugmentationLength = false;
    size_t augmentationSize = 0;  // without 'z'
};

// The format of a CIE whose own rules are safe, else empty.
std::optional<CIEFormat> ReadCIEFormat(Dwarf_CIE const& cie, unsigned addressSize) {
    if (cie.return_address_register >= kMaxRegister ||
        !HasSafeInstructions(cie.initial_instructions, cie.initial_instructions_end, addressSize))
        return std::nullopt;
    CIEFormat format;
    char const* augmentation = cie.augmentation;
    if (augmentation[0] != 'z') {
        format.augmentationSize = cie.fde_augmentation_data_size;
        return format;
    }
    format.hasAugmentationLength = true;
    Reader reader(cie.augmentation_data, cie.augmentation_data + cie.augmentation_data_size);
    for (char const* letter = augmentation + 1; *letter != '\0'; ++letter) {
        switch (*letter) {
        case 'L': reader.Byte(); break;
        case 'P': reader.SkipEncoded(reader.Byte(), addressSize); break;
        case 'R': format.pointerEncoding = reader.Byte(); break;
        case 'S':
        case 'B': break;
        default: return format;  // the length of the data covers what follows
        }
    }
    if (reader.Failed())
        return std::nullopt;
    return format;
}

// `fdeOffsets` receives the offsets of the section's FDEs.
bool HasSafeSection(Elf* elf, Elf_Scn* section, bool isEhFrame, unsigned addressSize,
                    std::unordered_set<Dwarf_Off>& fdeOffsets) {
    Elf_Data* data = elf_getdata(section, nullptr);
    if (data == nullptr || data->d_buf == nullptr || data->d_size == 0)
        return true;
    char const* ident = elf_getident(elf, nullptr);
    if (ident == nullptr)
        return false;
    auto const* identBytes = reinterpret_cast<unsigned char const*>(ident);
    std::unordered_map<Dwarf_Off, std::optional<CIEFormat>> formats;
    Dwarf_Off offset = 0;
    for (;;) {
        Dwarf_Off next = 0;
        Dwarf_CFI_Entry entry;
        int const result = dwarf_next_cfi(identBytes, data, isEhFrame, offset, &next, &entry);
        if (result > 0)
            return true;
        if (result < 0)
            return false;
        if (next <= offset)
            return false;
        if (dwarf_cfi_cie_p(&entry)) {
            if (!ReadCIEFormat(entry.cie, addressSize))
                return false;
        } else {
            // An FDE may point anywhere for its CIE, also at bytes that read as no CIE met
            // in order: that one is checked too.
            auto found = formats.find(entry.fde.CIE_pointer);
            if (found == formats.end()) {
                Dwarf_Off cieNext = 0;
                Dwarf_CFI_Entry cie;
                std::optional<CIEFormat> format;
                if (dwarf_next_cfi(identBytes, data, isEhFrame, entry.fde.CIE_pointer, &cieNext, &cie) == 0 &&
                    dwarf_cfi_cie_p(&cie))
                    format = ReadCIEFormat(cie.cie, addressSize);
                found = formats.emplace(entry.fde.CIE_pointer, format).first;
            }
            if (!found->second)
                return false;
            CIEFormat const& format = *found->second;
            Reader reader(entry.fde.start, entry.fde.end);
            reader.SkipEncoded(format.pointerEncoding, addressSize);  // initial location
            reader.SkipEncoded(format.pointerEncoding & 0x0F, addressSize);  // address range
            reader.Skip(format.hasAugmentationLength ? reader.LEB128() : format.augmentationSize);
            if (reader.Failed() || !HasSafeInstructions(reader.Position(), entry.fde.end, addressSize))
                return false;
            fdeOffsets.insert(offset);
        }
        offset = next;
    }
}

template <typename T>
T ReadUnaligned(uint8_t const* bytes) {
    T value;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

// Whether the search table of .eh_frame_hdr (by which libdw finds the FDE of an address)
// leads only to FDEs of .eh_frame that were checked, in the one layout linkers write: the
// .eh_frame pointer relative to itself, a 4-byte count, and pairs of 4-byte addresses
// relative to the table's start.
bool HasSafeSearchTable(uint8_t const* bytes, size_t size, uint64_t address, uint64_t ehFrameAddress,
                        std::unordered_set<Dwarf_Off> const& fdeOffsets) {
    constexpr size_t kHeaderSize = 12;
    if (size < kHeaderSize || bytes[0] != 1 || bytes[1] != (DW_EH_PE_pcrel | DW_EH_PE_sdata4) ||
        bytes[2] != DW_EH_PE_udata4 || bytes[3] != (DW_EH_PE_datarel | DW_EH_PE_sdata4))
        return false;
    if (address + 4 + static_cast<uint64_t>(static_cast<int64_t>(ReadUnaligned<int32_t>(bytes + 4))) != ehFrameAddress)
        return false;
    uint64_t const count = ReadUnaligned<uint32_t>(bytes + 8);
    if (count > (size - kHeaderSize) / 8)
        return false;
    for (uint64_t i = 0; i < count; ++i) {
        int32_t const fde = ReadUnaligned<int32_t>(bytes + kHeaderSize + i * 8 + 4);
        if (!fdeOffsets.contains(address + static_cast<uint64_t>(static_cast<int64_t>(fde)) - ehFrameAddress))
            return false;
    }
    return true;
}

}  // namespace

bool HasSafeCallFrameRules(Elf* elf) {
    GElf_Ehdr header;
    size_t names = 0;
    if (elf == nullptr || gelf_getehdr(elf, &header) == nullptr || elf_getshdrstrndx(elf, &names) != 0)
        return false;
    unsigned const addressSize = header.e_ident[EI_CLASS] == ELFCLASS32 ? 4 : 8;
    std::unordered_set<Dwarf_Off> fdeOffsets;
    std::optional<uint64_t> ehFrameAddress;
    uint64_t ehFrameOffset = 0;
    Elf_Scn* searchTable = nullptr;
    GElf_Shdr searchTableHeader{};
    // A separate debug file keeps the program's headers, but not the sections of its
    // search table and .eh_frame, which libdw reads from the program's own file.
    bool searchTableElsewhere = false;
    for (Elf_Scn* section = nullptr; (section = elf_nextscn(elf, section)) != nullptr;) {
        GElf_Shdr sectionHeader;
        if (gelf_getshdr(section, &sectionHeader) == nullptr)
            continue;
        char const* name = elf_strptr(elf, names, sectionHeader.sh_name);
        if (name == nullptr)
            continue;
        if (sectionHeader.sh_type == SHT_NOBITS) {
            searchTableElsewhere |= std::strcmp(name, ".eh_frame_hdr") == 0;
            continue;
        }
        if (std::strcmp(name, ".eh_frame_hdr") == 0) {
            searchTable = section;
            searchTableHeader = sectionHeader;
            continue;
        }
        bool const isEhFrame = std::strcmp(name, ".eh_frame") == 0;
        if (!isEhFrame && std::strcmp(name, ".debug_frame") != 0)
            continue;
        // Debug files compress their sections; libdw reads them decompressed, in place, too.
        // One that can't be decompressed libdw can't read either.
        if ((sectionHeader.sh_flags & SHF_COMPRESSED) != 0 && elf_compress(section, 0, 0) < 0)
            continue;
        std::unordered_set<Dwarf_Off> debugFrameOffsets;
        if (!HasSafeSection(elf, section, isEhFrame, addressSize, isEhFrame ? fdeOffsets : debugFrameOffsets))
            return false;
        if (isEhFrame) {
            ehFrameAddress = sectionHeader.sh_addr;
            ehFrameOffset = sectionHeader.sh_offset;
        }
    }

    // libdw finds .eh_frame and its search table by the program header, else by the
    // section: both must be the ones checked.
    size_t numSegments = 0;
    if (elf_getphdrnum(elf, &numSegments) != 0)
        numSegments = 0;
    for (size_t i = 0; i < numSegments && !(searchTable == nullptr && searchTableElsewhere); ++i) {
        GElf_Phdr segment;
        if (gelf_getphdr(elf, static_cast<int>(i), &segment) == nullptr || segment.p_type != PT_GNU_EH_FRAME)
            continue;
        if (searchTable == nullptr || segment.p_offset != searchTableHeader.sh_offset ||
            segment.p_filesz != searchTableHeader.sh_size || segment.p_vaddr != searchTableHeader.sh_addr)
            return false;
    }
    if (searchTable == nullptr)
        return true;
    // ... and reads .eh_frame where the segment that maps its address says.
    for (size_t i = 0; i < numSegments && ehFrameAddress; ++i) {
        GElf_Phdr segment;
        if (gelf_getphdr(elf, static_cast<int>(i), &segment) == nullptr || segment.p_type != PT_LOAD ||
            *ehFrameAddress < segment.p_vaddr || *ehFrameAddress - segment.p_vaddr >= segment.p_filesz)
            continue;
        if (segment.p_offset + (*ehFrameAddress - segment.p_vaddr) != ehFrameOffset)
            return false;
    }
    Elf_Data* table = elf_getdata(searchTable, nullptr);
    if (table == nullptr || table->d_buf == nullptr || !ehFrameAddress)
        return false;
    return HasSafeSearchTable(static_cast<uint8_t const*>(table->d_buf), table->d_size, searchTableHeader.sh_addr,
                              *ehFrameAddress, fdeOffsets);
}

}  // namespace kesh
