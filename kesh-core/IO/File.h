#pragma once

#include "kesh-core/DateTime.h"
#include "kesh-core/String.h"

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace kesh {

// Well-known folders and files of the user, the system and the running program. The
// Linux homes of the folders that other systems name /System/, /Library/, ~/Library/ and
// /Applications/ are given beside each; the font folders below them have names of their
// own here, since their Linux names are not those joined on other systems ("Fonts/").
enum class SpecialFileLocation : uint8_t {
    CurrentWorkingDirectory = 0,
    CurrentModuleFile = 1,      // the executable or shared library that holds this code
    CurrentModuleFolder = 2,
    CurrentExecutableFile = 3,
    CurrentExecutableFolder = 4,
    UserDocuments = 5,          // ~/Documents/
    UserApplicationData = 6,    // $XDG_DATA_HOME/, else ~/.local/share/
    UserLibrary = 7,            // the same as UserApplicationData
    CommonLibrary = 8,          // /usr/share/
    UserCaches = 9,             // $XDG_CACHE_HOME/, else ~/.cache/; created when missing
    System = 10,                // /usr/
    Applications = 11,          // /opt/
    CommonApplications = 12,    // /opt/
    BundleResources = 13,       // the "Resources/" folder beside the module file
    SystemFonts = 14,           // /usr/share/fonts/: CommonLibrary's "fonts/"
    CommonFonts = 15,           // /usr/local/share/fonts/, the administrator's own
    UserFonts = 16,             // UserLibrary's "fonts/"
};

// A path in the file system, as text. A path that ends with "/" is a folder, any other
// non-empty path a file: the text decides, never the file system. The empty path names
// nothing. Parent operators are resolved only in the form "/../", and only by
// GetChildFile and the absolute form through which every file-system operation goes. A
// File holds nothing open. Any thread; file-system operations aren't serialised.
//
// Failures log one line (when their level is enabled) and return the value given below.
class File {
public:
    static constexpr char const* FOLDER_DELIMITER = "/";

    File() = default;
    // Every "\" becomes "/"; nothing else changes.
    File(String const& text);
    File(char const* text) : File(String(text)) {}

    String const& GetPath() const { return path; }
    bool IsFolder() const { return path.EndsWith(FOLDER_DELIMITER); }
    bool IsEmpty() const { return path.IsEmpty(); }

    // A folder path itself; a file path up to its last "/"; empty without one.
    File GetFolder() const;
    // A folder path one level up ("/" gives empty); a file path as GetFolder.
    File GetParentFolder() const;
    // Empty for a folder path.
    String GetFileNameWithExtension() const;
    // The name up to its last "."; empty for a folder path.
    String GetFileName() const;
    // After the last "." of the name, in lower case; empty without a point.
    String GetExtension() const;
    // The last folder of a folder path; empty for a file path and for one-level relative folders.
    String GetFolderName() const;
    // For file paths only: the extension is given without its point.
    File WithDifferentExtension(String const& extension) const;
    // Joined with a "/" between unless this is a folder path or empty, parent operators resolved.
    File GetChildFile(String const& relative) const;

    // Each "/../" takes away the folder before it and never climbs above the root:
    // "/a/b/../c" gives "/a/c" and "/../x" gives "/x". A leading "../" and a trailing "/.."
    // stay as they are.
    static String ResolveParentingOperators(String const& path);
    // Relative paths are joined to the working folder; parent operators are resolved.
    static String ToAbsolutePath(String const& path);
    // The path of `to` from the folder of `from`; empty (with a warning when a path has no
    // delimiter) when the two share no leading folder.
    static String GetRelativePath(File const& from, File const& to);
    // Backslash, /, :, *, ?, ", <, >, | and # each become "_".
    static String MakeValidFilename(String name);
    // The absolute path, in the form the platform's calls take.
    std::string GetSTDPath() const;

    // False for the empty path and a dangling link.
    bool Exists() const;
    // The folder chain (mode 0755) and, for a file path, an empty file (mode 0644). True when
    // the path exists already, whatever it is.
    bool Create() const;
    // For a folder: makes it with its missing parents (as Create does) and creates and
    // deletes a file in it. Empty when that works; else why not, naming the path that failed:
    // "'/home/u/.cache/' can't be created: Read-only file system (EROFS)", "'...' can't be
    // written: ...", "'...' is not a folder". Logs nothing.
    String FindWriteProblem() const;
    // The file, or the folder with all it holds; true when nothing was there.
    bool DeleteFile() const;
    // A file to a file path or a folder tree into a folder path, overwriting. A copy that a
    // signal interrupts is made again.
    bool CopyTo(File const& destination) const;
    // The children of a folder: sub-folders only when `extensions` is empty, every file for
    // "*", else the files whose extension is one of the ";"-separated words (an empty word
    // takes files without one). Unsorted. Absent for a file path (logged), the empty path
    // and a folder that can't be listed.
    std::optional<std::vector<File>> ScanForChildren(String const& extensions, bool recursive) const;
    std::optional<std::vector<uint8_t>> ReadAsBinary() const;
    // The contents up to the first zero byte.
    std::optional<String> ReadAsString() const;
    // Creates the folder chain, then writes the file anew; false unless every byte reached it.
    bool ReplaceContents(void const* data, uint64_t size) const;
    // 0 for a folder path; all ones when the size can't be read.
    uint64_t GetFileSize() const;
    // Bytes available to the user on the volume; 0 when unknown.
    uint64_t GetDriveAvailableSpace() const;
    // UTC, to the millisecond (the file system keeps nanoseconds; the fraction is cut).
    std::optional<DateTime> GetModificationTime() const;

    // The empty File when the working folder or the executable can't be found.
    static File GetSpecialLocation(SpecialFileLocation location);

    bool operator==(File const& other) const { return path == other.path; }
    bool operator!=(File const& other) const { return !(*this == other); }

private:
    String path;
};

// The path text.
std::ostream& operator<<(std::ostream& stream, File const& file);

}  // namespace kesh
