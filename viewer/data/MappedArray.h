#pragma once

#include "viewer/data/TableRows.h"

#include "kesh-core/ArrayProxy.h"
#include "kesh-core/IO/File.h"
#include "kesh-core/IO/MappedFile.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

namespace kesh {

class PagePreparer;

// The rows a reader may look at, and the mapping that keeps them valid for as long as the
// reader holds this view, whatever the table does afterwards.
template <typename Row>
struct MappedArrayView {
    ArrayProxy<Row const> rows;
    std::shared_ptr<MappedFile> mapping;
};

// A growable table of fixed-size rows in one memory-mapped file behind a header (see
// TableRows.h), without the row type. The table is closed (maps nothing) until
// EnsureMapped; Close drops its mappings again.
//
// The writer and the readers share one mapping. The file grows by its step (doubling while
// smaller), into a mapping that reaches ahead of it where it can; when the reach is used up
// the writer maps the file anew, while the read view keeps the mapping it had until
// Refresh, so a reader's rows never move or shrink. The writer prepares the pages ahead of
// its cursor in batches, so that rows rarely wait on a page fault; given a PagePreparer, it
// leaves that to the preparer's thread and keeps it a batch ahead. Written on one thread,
// the data source's; other threads only read through views they were given.
//
// The file keeps holes past the rows: the blocks the writer is about to write through the
// mapping are reserved first, a batch at a time (DiskFloor::ReserveBlocks), so that a full
// disk fails the append rather than faulting the write; so does a disk at its floor.
//
// A header that claims more rows than the file holds is clamped to what the file holds
// (with one log line); a file shorter than its header can't be mapped. A failed mapping or
// growth leaves the table as it was and is reported by the return value; so does a row that
// would make the file larger than kMaxTableFileSize (with one log line naming the limit).
// Whether a table's file is looked up when the table is made: one just listed in its folder
// is taken as there (a load makes thousands of tables at once); gone after all, it reads as a
// missing file does.
enum class TableFileLookup { CreateWhenMissing, Listed };

class MappedArrayBase {
public:
    // Creates the file with its header when it is missing: the initial size rounded up to
    // whole cache pages, the magic, zeros for the version, count and owner.
    MappedArrayBase(File tableFile, TableLayout const& tableLayout, uint32_t tableRowSize,
                    TableFileLookup lookup = TableFileLookup::CreateWhenMissing);
    ~MappedArrayBase();
    MappedArrayBase(MappedArrayBase&&) noexcept;
    MappedArrayBase& operator=(MappedArrayBase&&) noexcept;

    // Maps the table unless it is mapped; false (logged) when it can't be.
    bool EnsureMapped();
    // Brings the read view up to the header's row count; false when the table can't be mapped.
    bool Refresh();
    void Close();
    // Leaves the table's mappings to the process's end (MappedFile::KeepUntilExit).
    void KeepMappingsUntilExit();
    bool IsOpen() const { return writeMapping != nullptr; }
    // The thread that prepares the pages ahead of the cursor from now on; null to prepare
    // them on the writer's thread. It must outlive the table's writes.
    void SetPagePreparer(PagePreparer* pagePreparer) { preparer = pagePreparer; }

    // Writes the running product's version into the header; the owner ID too for an owned
    // table. False when the table can't be mapped.
    bool StampHeader();
    bool StampHeader(uint16_t ownerID);
    // As StampHeader(ownerID), but the header of a closed table whose file this table created
    // is written into the file, and the table stays closed until first used: a new bucket's
    // channel gets two tables and mostly writes one.
    bool StampNewHeader(uint16_t ownerID);

    // Appends `count` rows of the row size at once, written into the file rather than through
    // the mapping (a first store into a new page of a mapping costs far more than writing the
    // page); the file is left as the same appends one by one would leave it, and a closed table
    // stays closed. False (logged) when the table can't be written: the rows before stay intact.
    bool AppendRows(void const* rows, uint64_t count);

    // The row count of a closed table and, when it has rows, copies of its first and last
    // rows, read from the file without mapping it: mapping and unmapping a table costs every
    // core of the process a flush of its address translations, too much for a load that
    // looks at thousands of tables once. The count is clamped as a mapping clamps it (the
    // file is left as it is); empty, logged as a failed mapping is, when the file is missing,
    // not a regular file or shorter than its header. With `folderDescriptor`, an open
    // descriptor of the table's folder, the file is opened by its name in that folder instead
    // of by its whole path.
    std::optional<uint64_t> ReadEndRows(void* first, void* last, int folderDescriptor = -1);

    File const& GetFile() const { return file; }
    // The header's row count; 0 while closed.
    uint64_t GetRowCount() const { return headerRowCount != nullptr ? *headerRowCount : 0; }
    uint64_t GetReadCount() const { return readCount; }
    // The header as of the last mapping; null while closed.
    uint8_t const* GetHeader() const { return readMapping != nullptr ? readMapping->GetData() : nullptr; }

protected:
    // Maps the table, grows the file or prepares the next pages, until one more row fits;
    // false when the table can't be mapped or grown.
    bool MakeRoomForRow();
    // Counts the row at the write cursor. There must be room.
    uint8_t* AppendRow() {
        uint8_t* row = writeCursor;
        writeCursor += rowSize;
        ++*headerRowCount;
        return row;
    }
    bool HasRoomForRow() const { return static_cast<uint64_t>(writeEnd - writeCursor) >= rowSize; }
    uint8_t* GetWritableRow(uint64_t index) const {
        return index < GetRowCount() ? writeMapping->GetData() + layout->headerSize + index * rowSize : nullptr;
    }

    std::shared_ptr<MappedFile> readMapping;
    uint64_t readCount = 0;
    uint8_t const* readRows = nullptr;

private:
    // The header's row count, clamped (once logged) to the rows the file's bytes hold.
    uint64_t ReadClampedRowCount(MappedFile const& mapping, uint64_t bytesInFile);
    // The row count a header claims, at most what the file's bytes hold (warned about once).
    uint64_t ClampRowCount(uint64_t count, uint64_t bytesInFile);
    void LogMissingHeader();
    void SetWriteMapping(std::shared_ptr<MappedFile> mapping, uint64_t newFileSize, uint64_t cursorOffset);

    uint64_t committedCount = 0;
    std::shared_ptr<MappedFile> writeMapping;
    uint64_t fileSize = 0;           // the mapping may reach past it
    uint8_t* writeCursor = nullptr;
    uint8_t* writeEnd = nullptr;     // end of the pages prepared for writing, within the file
    uint64_t requestedEnd = 0;       // offset up to which the preparer was asked to prepare
    uint64_t reservedEnd = 0;        // offset up to which the file's blocks are its own (no hole)
    PagePreparer* preparer = nullptr;
    uint64_t* headerRowCount = nullptr;  // inside writeMapping
    File file;
    TableLayout const* layout;
    uint32_t rowSize;
    bool AppendRowsToFile(void const* rows, uint64_t count);
    // False, after a log line the first time: the file would grow past kMaxTableFileSize.
    bool RefuseGrowthPastLimit();

    bool damageLogged = false;
    bool limitLogged = false;
    bool createdFile = false;  // by the constructor
};

// A MappedArrayBase of one row type; the row type's kLayout fixes the file's magic, header,
// initial size and growth step.
template <typename Row>
class MappedArray : public MappedArrayBase {
public:
    explicit MappedArray(File tableFile, TableFileLookup lookup = TableFileLookup::CreateWhenMissing)
        : MappedArrayBase(std::move(tableFile), Row::kLayout, sizeof(Row), lookup) {}

    // A zeroed row counted in the header, for the caller to fill at once; null when the table
    // can't be mapped or grown (logged). The usual case is a compare, a clear and a count.
    Row* Append() {
        if (!HasRoomForRow()) [[unlikely]] {
            if (!MakeRoomForRow())
                return nullptr;
        }
        // Zeroed with the row's constant size, which compiles to a few stores.
        uint8_t* row = AppendRow();
        std::memset(row, 0, sizeof(Row));
        return reinterpret_cast<Row*>(row);
    }

    // A written row, to change in place; null past the header's row count or while closed.
    Row* GetRow(uint64_t index) const { return reinterpret_cast<Row*>(GetWritableRow(index)); }

    // The rows as of the last EnsureMapped or Refresh; empty while closed.
    MappedArrayView<Row> GetReadView() const {
        return {ArrayProxy<Row const>(reinterpret_cast<Row const*>(readRows), readCount), readMapping};
    }

    // The first and last rows of a closed table, read from its file (ReadEndRows); empty when
    // the table has no rows or its file can't be read (logged).
    std::optional<std::pair<Row, Row>> ReadFirstAndLastRows(int folderDescriptor = -1) {
        std::pair<Row, Row> rows{};
        std::optional<uint64_t> const count = ReadEndRows(&rows.first, &rows.second, folderDescriptor);
        if (!count || *count == 0)
            return std::nullopt;
        return rows;
    }
};

}  // namespace kesh
