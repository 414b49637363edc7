/*
 * Does path arithmetic on text and runs the file operations built on it, for Linux. A path that
 * ends in "/" stands for a folder and one without it for a file, so the text-based methods answer
 * without touching the disk. Disk operations turn the stored path into an absolute one through
 * GetSTDPath, which puts the working directory in front of relative text. Failures come back as
 * false, an empty value, a fallback number or a nullopt, often with a logged line.
 * GetSpecialLocation supplies the starting folders, and the path resolving itself depends on it
 * for the working directory.
 */
#include "kesh-core/IO/File.h"

#include "kesh-core/FileSystem/FileSystem.h"
#include "kesh-core/IO/InputStreamFile.h"
#include "kesh-core/IO/OutputStreamFile.h"
#include "kesh-core/Logging/Logger.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <iomanip>
#include <link.h>
#include <ostream>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace kesh {

namespace {

// Bounds the paths read by readlink and getcwd. A longer one is reported as a failure, not cut
// short.
constexpr size_t kPathBufferSize = 1024;

std::string const& Bytes(String const& text) {
    return text.GetStdString();
}

size_t LastDelimiter(std::string const& text) {
    return text.rfind('/');
}

// The user's home folder with one trailing "/": $HOME, else the password database.
File GetHomeFolder() {
    std::string home;
    // A HOME that is set but empty counts as unset and falls through to the password database.
    if (char const* variable = std::getenv("HOME"); variable != nullptr && variable[0] != '\0') {
        home = variable;
    } else {
        passwd entry{};
        passwd* found = nullptr;
        // The strings that entry points to live in this buffer, so pw_dir has to be copied into
        // home before the block ends.
        std::vector<char> buffer(16384);
        if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
            found->pw_dir != nullptr)
            home = found->pw_dir;
    }
    // Stripping before adding one "/" gives the same form for "/home/u", "/home/u/" and
    // "/home/u//". A home of "/" becomes empty here and "/" again below, which is also the result
    // when no home was found.
    while (!home.empty() && home.back() == '/')
        home.pop_back();
    return File(String(home + "/"));
}

// An XDG base folder: the variable when it holds an absolute path (relative values are
// invalid and ignored), else `fallback` inside the home folder.
File GetXDGFolder(char const* variable, char const* fallback) {
    char const* value = std::getenv(variable);
    // The test on the first character also turns away an empty value. Past it the text holds at
    // least "/", so back() below is valid.
    if (value == nullptr || value[0] != '/')
        return GetHomeFolder().GetChildFile(fallback);
    std::string folder = value;
    if (folder.back() != '/')
        folder += '/';
    return File(String(folder));
}

// The file of the executable or shared library that holds this code.
String const& GetModuleFilePath() {
    // Worked out once, on the first call, and kept for the life of the process. The initialization
    // of a local static is thread-safe, so concurrent first callers wait for one result.
    static String const modulePath = [] {
        Dl_info info{};
        link_map* image = nullptr;
        // The address of this very function tells the loader which image is meant. If this code is
        // linked into a shared library, the answer is that library and not the program that loaded
        // it.
        if (dladdr1(reinterpret_cast<void*>(&GetModuleFilePath), &info, reinterpret_cast<void**>(&image),
                RTLD_DL_LINKMAP) == 0)
            return String();
        // The main program's entry in the loader's list has no name of its own.
        if (image != nullptr && image->l_name != nullptr && image->l_name[0] != '\0')
            return String(image->l_name);
        return File::GetSpecialLocation(SpecialFileLocation::CurrentExecutableFile).GetPath();
    }();
    return modulePath;
}

std::optional<String> ReadExecutablePath() {
    char buffer[kPathBufferSize];
    ssize_t const length = readlink("/proc/self/exe", buffer, sizeof(buffer));
    // readlink cuts a long target without an error and adds no terminating zero. A result that
    // fills the buffer may therefore be cut and is refused, which leaves 1023 bytes as the longest
    // path accepted; the length is passed on explicitly for the same reason.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof(buffer))
        return std::nullopt;
    return String(buffer, static_cast<size_t>(length));
}

// std::quoted puts a backslash before quotes and backslashes inside the path, so its end stays
// clear in a log line.
std::string Quoted(std::string const& path) {
    std::ostringstream text;
    text << std::quoted(path);
    return text.str();
}

}  // namespace

// Backslashes become the folder delimiter on entry, which is why the searches in this class look
// for "/" alone.
File::File(String const& text) : path(text.ReplaceAll("\\", FOLDER_DELIMITER)) {}

// A folder is its own folder: "/a/b/" stays as it is, while "/a/b" gives "/a/". A bare name such
// as "b" has no folder part and gives an empty File.
File File::GetFolder() const {
    if (IsEmpty() || IsFolder())
        return *this;
    size_t const delimiter = LastDelimiter(Bytes(path));
    if (delimiter == std::string::npos)
        return File();
    return File(String(Bytes(path).substr(0, delimiter + 1)));
}

// Differs from GetFolder for folders, where it goes one level up: "/a/b/" gives "/a/". The root
// "/" has nothing left once its delimiter is dropped and gives an empty File, which ends the
// upward recursion in Create.
File File::GetParentFolder() const {
    if (IsEmpty())
        return File();
    if (!IsFolder())
        return GetFolder();
    std::string const withoutLast = Bytes(path).substr(0, Bytes(path).size() - 1);
    size_t const delimiter = LastDelimiter(withoutLast);
    if (delimiter == std::string::npos)
        return File();
    return File(String(withoutLast.substr(0, delimiter + 1)));
}

String File::GetFileNameWithExtension() const {
    if (IsEmpty() || IsFolder())
        return String();
    size_t const delimiter = LastDelimiter(Bytes(path));
    return delimiter == std::string::npos ? path : String(Bytes(path).substr(delimiter + 1));
}

// Cuts at the last point, so "pack.tar.gz" gives "pack.tar". A name whose single point comes
// first, such as ".profile", gives an empty name, and GetExtension gives "profile" for it.
String File::GetFileName() const {
    std::string const name = Bytes(GetFileNameWithExtension());
    size_t const point = name.rfind('.');
    return String(point == std::string::npos ? name : name.substr(0, point));
}

String File::GetExtension() const {
    std::string const name = Bytes(GetFileNameWithExtension());
    size_t const point = name.rfind('.');
    if (point == std::string::npos)
        return String();
    // ASCII lower case: extensions are compared byte for byte, and other bytes stay as they are.
    std::string extension = name.substr(point + 1);
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return String(std::move(extension));
}

// The last folder's bare name: "/a/b/" gives "b". A file path, an empty path, the root and a lone
// "b/" without an earlier delimiter give an empty string.
String File::GetFolderName() const {
    if (!IsEmpty() && !IsFolder())
        return String();
    std::string const text = IsEmpty() ? std::string() : Bytes(path).substr(0, Bytes(path).size() - 1);
    size_t const delimiter = LastDelimiter(text);
    return delimiter == std::string::npos ? String() : String(text.substr(delimiter + 1));
}

// The extension is passed without its point: "/a/b.txt" with "md" becomes "/a/b.md". A file that
// had no extension gains one.
File File::WithDifferentExtension(String const& extension) const {
    return File(GetFolder().path + GetFileName() + "." + extension);
}

// Adds the delimiter just when the base is a file path; an empty base leaves the relative text
// without a leading "/". To name a folder, the relative text must end in "/" itself. "/../" steps
// are resolved on the joined text.
File File::GetChildFile(String const& relative) const {
    String const joined = IsEmpty() || IsFolder() ? path + relative : path + FOLDER_DELIMITER + relative;
    return File(ResolveParentingOperators(joined));
}

// Works on the text alone and doesn't look at links on disk. In "/a/b/../c" the operator is found
// at 4, the head "/a/b" is cut back to "/a/", and the rest "c" gives "/a/c". The result gets
// shorter with each pass, so the loop ends. The match needs the closing "/", so a trailing "/.."
// stays in place.
String File::ResolveParentingOperators(String const& text) {
    static std::string const kParent = "/../";
    std::string result = Bytes(text);
    for (size_t found = result.find(kParent); found != std::string::npos; found = result.find(kParent)) {
        std::string head = result.substr(0, found);
        size_t const delimiter = LastDelimiter(head);
        if (delimiter != std::string::npos)
            head.resize(delimiter + 1);
        else if (found == 0)
            head.assign(1, '/');  // nothing lies above the root
        else
            head.clear();
        result = head + result.substr(found + kParent.size());
    }
    return String(std::move(result));
}

// With the working folder "/a/b/", "../x" becomes "/a/b/../x" and then "/a/x". Empty text gives
// the working folder itself, so a caller for whom that matters has to test for an empty path
// first. If the working folder can't be found, the text stays relative.
String File::ToAbsolutePath(String const& text) {
    if (text.BeginsWith(FOLDER_DELIMITER))
        return ResolveParentingOperators(text);
    File const workingFolder = GetSpecialLocation(SpecialFileLocation::CurrentWorkingDirectory);
    return ResolveParentingOperators(workingFolder.GetChildFile(text).path);
}

// The way from the folder that holds `from` to `to`: for "/a/b/c.txt" and "/a/d/e.txt" it is
// "../d/e.txt". Both paths are compared as stored, without being made absolute.
String File::GetRelativePath(File const& from, File const& to) {
    Logger& logger = Logger::Instance();
    if (!from.path.Contains(FOLDER_DELIMITER)) {
        logger.Print(LogLevel::Warning, KESH_LOCATION, ": Path1 '", from.path, "' is not a valid path.");
        return String();
    }
    if (!to.path.Contains(FOLDER_DELIMITER)) {
        logger.Print(LogLevel::Warning, KESH_LOCATION, ": Path2 '", to.path, "' is not a valid path.");
        return String();
    }
    std::string const& fromText = Bytes(from.path);
    std::string const& toText = Bytes(to.path);
    size_t common = 0;
    while (common < fromText.size() && common < toText.size() && fromText[common] == toText[common])
        ++common;
    // The common run of characters may end inside a name, as "/a/b" does for "/a/b/" and
    // "/a/bc/x". Going back to the last delimiter, here at 2, keeps whole names together and gives
    // "../bc/x".
    size_t const delimiter = LastDelimiter(fromText.substr(0, common));
    if (delimiter == std::string::npos)
        return String();
    std::string result;
    // One "../" for each folder of `from` below the shared part. A file name at the end holds no
    // delimiter and so adds none.
    for (size_t i = delimiter + 1; i < fromText.size(); ++i) {
        if (fromText[i] == '/')
            result += "../";
    }
    return String(result + toText.substr(delimiter + 1));
}

String File::MakeValidFilename(String name) {
    for (char& c : name.GetStdString()) {
        // strchr also matches the terminating zero of its list, so without the second test a zero
        // byte in the name would be replaced too.
        if (std::strchr("\\/:*?\"<>|#", c) != nullptr && c != '\0')
            c = '_';
    }
    return name;
}

std::string File::GetSTDPath() const {
    return Bytes(ToAbsolutePath(path));
}

// An empty path must be answered here, since GetSTDPath would turn it into the working folder,
// which exists. An error while looking, such as a folder that may not be searched, counts as not
// existing.
bool File::Exists() const {
    if (IsEmpty())
        return false;
    std::error_code error;
    return std::filesystem::exists(GetSTDPath(), error);
}

bool File::Create() const {
    if (IsEmpty())
        return false;
    if (Exists())
        return true;
    if (!IsFolder()) {
        // The result isn't needed: if the folder couldn't be made, the open below fails. For
        // "/a/b/c.txt" with just "/a/" present, this makes "/a/b/" first.
        GetFolder().Create();
        // Without O_TRUNC, a file that someone else made after the Exists check keeps its
        // contents.
        int const descriptor = open(GetSTDPath().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (descriptor < 0)
            return false;
        close(descriptor);
        return true;
    }
    // Recurses upward until it meets a folder that exists or an empty path, then makes the missing
    // folders from the top down.
    GetParentFolder().Create();
    if (mkdir(GetSTDPath().c_str(), 0755) == 0)
        return true;
    // Saved at once, because the calls that follow may change errno before the message is built.
    int const error = errno;
    // Another thread or process may have made the folder since Exists looked.
    std::error_code statusError;
    if (error == EEXIST && std::filesystem::is_directory(GetSTDPath(), statusError))
        return true;
    Logger::Instance().Print(LogLevel::Error, "Create", ": Failed creating '", path, "' (error: '",
        std::strerror(error), "').");
    return false;
}

// Returns an empty string when the folder can be written, otherwise a text that says why not. It
// is not a pure check: missing folders are made on the way and stay there.
String File::FindWriteProblem() const {
    if (IsEmpty())
        return String("no folder is named");
    std::string folder = GetSTDPath();
    if (folder.back() != '/')
        folder += '/';
    // The chain from the top: a folder that is missing is made, so the first that can't be
    // is the one the problem names.
    for (size_t end = folder.find('/', 1); end != std::string::npos; end = folder.find('/', end + 1)) {
        std::string const part = folder.substr(0, end);
        struct stat status {};
        if (stat(part.c_str(), &status) == 0) {
            if (!S_ISDIR(status.st_mode))
                return String(("'" + part + "' is not a folder").c_str());
            continue;
        }
        if (errno != ENOENT)
            return String(("'" + part + "/' can't be reached: ").c_str()) + FileSystem::DescribeError(errno);
        // EEXIST is accepted because another process may have made the folder since the stat
        // above.
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return String(("'" + part + "/' can't be created: ").c_str()) + FileSystem::DescribeError(errno);
    }
    // Creating a real file asks the system directly, and so also catches a read-only mount or a
    // full disk that permission bits don't show. mkostemp writes the chosen name over the X's in
    // probe, so unlink below removes that same file.
    std::string probe = folder + ".write-check-XXXXXX";
    int const descriptor = mkostemp(probe.data(), O_CLOEXEC);
    if (descriptor < 0)
        return String(("'" + folder + "' can't be written: ").c_str()) + FileSystem::DescribeError(errno);
    close(descriptor);
    unlink(probe.c_str());
    return String();
}

// Deletes a folder together with its contents. What doesn't exist counts as deleted. That first
// check also keeps an empty path away from remove_all, where it would stand for the working
// folder.
bool File::DeleteFile() const {
    if (!Exists())
        return true;
    std::error_code error;
    std::filesystem::remove_all(GetSTDPath(), error);
    if (!error)
        return true;
    Logger::Instance().Print(LogLevel::Warning, KESH_LOCATION, ": Could not delete file '", path, "'. Error ",
        error.value(), ": ", error.message());
    return false;
}

bool File::CopyTo(File const& destination) const {
    Logger& logger = Logger::Instance();
    if (!Exists()) {
        logger.Print(LogLevel::Warning, KESH_LOCATION, ": Cannot copy a file that doesn't exist.");
        return false;
    }
    bool const sourceIsFolder = IsEmpty() || IsFolder();
    bool const destinationIsFolder = destination.IsEmpty() || destination.IsFolder();
    // Both sides must be of the same kind, judged by the trailing "/": copying "/a/b" to "/c/" is
    // refused, and the file name has to be given as "/c/b". For folders the contents are merged
    // into the destination, and files of the same name are overwritten.
    if (sourceIsFolder != destinationIsFolder) {
        logger.Print(LogLevel::Warning, KESH_LOCATION, ": Cannot copy files as directories or vice-versa.");
        return false;
    }
    destination.GetFolder().Create();
    // A signal whose handler was installed without SA_RESTART makes the kernel give up the
    // copying call it arrives in, and the standard library reports that as the copy's failure:
    // the copy is made again, overwriting what the interrupted one wrote.
    std::error_code error;
    do {
        error.clear();
        std::filesystem::copy(GetSTDPath(), destination.GetSTDPath(),
            std::filesystem::copy_options::overwrite_existing | std::filesystem::copy_options::recursive, error);
    } while (error == std::errc::interrupted);
    if (!error)
        return true;
    logger.Print(LogLevel::Warning, KESH_LOCATION, ": Could not copy file '", Quoted(GetSTDPath()), "' to '",
        Quoted(destination.GetSTDPath()), "'. Error ", error.value(), ": ", error.message());
    return false;
}

// Lists children by extension: words separated by ";", lower case and without the point, since
// GetExtension lowers the file's side. An empty list returns folders and no files; "*" returns
// files of whatever extension and no folders. A nullopt means the folder couldn't be listed, while
// an empty vector means nothing matched. The order is that of the directory and is not sorted.
std::optional<std::vector<File>> File::ScanForChildren(String const& extensions, bool recursive) const {
    if (!IsEmpty() && !IsFolder()) {
        Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, ": '", path,
            "' is not a directory, cannot scan for child files");
        return std::nullopt;
    }
    if (IsEmpty())
        return std::nullopt;
    std::vector<String> words = extensions.Tokenize(";");
    if (words.size() == 1 && words.front().IsEmpty())
        words.clear();
    bool const everyFile = extensions == "*";

    std::string const folder = GetSTDPath();
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr)
        return std::nullopt;
    std::vector<File> children;
    while (dirent const* entry = readdir(listing)) {
        char const* name = entry->d_name;
        // A symbolic link has a type of its own, so a link to a folder is handled as a file below.
        // The recursion therefore doesn't follow links and can't circle through them.
        bool isFolder = entry->d_type == DT_DIR;
        // Some file systems don't say: only then is the entry itself asked (links not followed).
        if (entry->d_type == DT_UNKNOWN) {
            struct stat status{};
            isFolder = fstatat(dirfd(listing), name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
        }
        if (isFolder) {
            // Both entries lead back to this folder or its parent; following them would make the
            // recursion endless.
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
                continue;
            File const child = GetChildFile(String(name) + FOLDER_DELIMITER);
            if (words.empty())
                children.push_back(child);
            if (recursive) {
                // A subfolder that can't be opened is left out without failing the whole scan.
                // This level's listing stays open during the call, so the depth of the tree sets
                // how many are open at once.
                if (auto grandChildren = child.ScanForChildren(extensions, true))
                    children.insert(children.end(), grandChildren->begin(), grandChildren->end());
            }
            continue;
        }
        File const child = GetChildFile(String(name));
        String const extension = child.GetExtension();
        bool matches = everyFile;
        for (size_t i = 0; i < words.size() && !matches; ++i)
            matches = words[i].GetStdString() == extension.GetStdString();
        if (matches)
            children.push_back(child);
    }
    closedir(listing);
    return children;
}

std::optional<std::vector<uint8_t>> File::ReadAsBinary() const {
    Logger& logger = Logger::Instance();
    std::unique_ptr<InputStreamFile> stream = InputStreamFile::Create(*this, true);
    if (!stream) {
        logger.Print(LogLevel::Error, "Reading all contents of file '", path, "' failed, the file is not available.");
        return std::nullopt;
    }
    std::vector<uint8_t> contents(stream->GetTotalReadSize(), 0);
    // The buffer has the size the stream reports, and a short read counts as a failure, so a
    // caller doesn't get partial contents. An empty file succeeds with an empty vector.
    if (stream->ReadBytes(contents.data(), contents.size()) != contents.size()) {
        logger.Print(LogLevel::Error, "Reading all contents of file '", path, "' failed.");
        return std::nullopt;
    }
    return contents;
}

std::optional<String> File::ReadAsString() const {
    std::optional<std::vector<uint8_t>> contents = ReadAsBinary();
    if (!contents)
        return std::nullopt;
    // The text ends at the first zero byte: the bytes "ab", 0, "cd" give "ab". Use ReadAsBinary
    // for data that may hold zeros. Without a zero, the whole file is taken.
    auto const end = std::find(contents->begin(), contents->end(), uint8_t{0});
    return String(reinterpret_cast<char const*>(contents->data()), static_cast<size_t>(end - contents->begin()));
}

bool File::ReplaceContents(void const* data, uint64_t size) const {
    Logger& logger = Logger::Instance();
    std::unique_ptr<OutputStreamFile> stream = OutputStreamFile::Create(*this, true);
    if (!stream) {
        logger.Print(LogLevel::Warning, "Writing contents to file '", path,
            "' failed, no output stream could be created.");
        return false;
    }
    bool const written = stream->WriteBytes(data, size) == size;
    // Closing writes out the buffer: a full disk often shows only there.
    if (!stream->Close() || !written) {
        logger.Print(LogLevel::Warning, "Writing contents to file '", path, "' failed, error writing contents.");
        return false;
    }
    return true;
}

// Empty paths and folders report 0, a failed query UINT64_MAX. Callers must test for that value
// before they add sizes up.
uint64_t File::GetFileSize() const {
    if (IsEmpty() || IsFolder())
        return 0;
    std::error_code error;
    uintmax_t const size = std::filesystem::file_size(GetSTDPath(), error);
    return error ? UINT64_MAX : static_cast<uint64_t>(size);
}

// Counts the space open to ordinary users, which can be less than what is free. The path has to
// exist for the query to work; a failure gives 0, so a caller checking for room sees none.
uint64_t File::GetDriveAvailableSpace() const {
    std::error_code error;
    std::filesystem::space_info const space = std::filesystem::space(GetSTDPath(), error);
    if (!error)
        return space.available;
    Logger::Instance().Print(LogLevel::Warning, KESH_LOCATION, ": Cannot get space info for file '", path,
        "'. Reporting as not available for writing.");
    return 0;
}

std::optional<DateTime> File::GetModificationTime() const {
    Logger& logger = Logger::Instance();
    std::string const absolute = GetSTDPath();
    struct stat status{};
    if (stat(absolute.c_str(), &status) != 0) {
        logger.Print(LogLevel::Warning, "GetModificationTime", ": Failed getting fileinfo for file '", absolute,
            "'.");
        return std::nullopt;
    }
    // The fraction of the second counts: a file saved twice within one second has changed.
    uint16_t const millisecond = static_cast<uint16_t>(status.st_mtim.tv_nsec / 1'000'000);
    std::optional<DateTime> const time = DateTime::FromUnixTime(status.st_mtim.tv_sec, millisecond);
    if (!time) {
        logger.Print(LogLevel::Warning, "GetModificationTime", ": Could not convert filetime from file '", absolute,
            "'.");
    }
    return time;
}

// Folder results end in "/", so GetChildFile can append to them directly. Except for the caches
// folder, the locations are named without being created, and a caller has to check that they
// exist. An empty File means that the location couldn't be found.
File File::GetSpecialLocation(SpecialFileLocation location) {
    Logger& logger = Logger::Instance();
    switch (location) {
    case SpecialFileLocation::CurrentWorkingDirectory: {
        char buffer[kPathBufferSize];
        if (getcwd(buffer, sizeof(buffer)) == nullptr) {
            logger.Print(LogLevel::Warning, "GetSpecialLocation", ": Failed resolving current working path.");
            return File();
        }
        std::string folder = buffer;
        if (folder.back() != '/')
            folder += '/';
        return File(String(folder));
    }
    case SpecialFileLocation::CurrentModuleFile:
        return File(GetModuleFilePath());
    case SpecialFileLocation::CurrentModuleFolder:
        return File(GetModuleFilePath()).GetFolder();
    case SpecialFileLocation::CurrentExecutableFile:
    case SpecialFileLocation::CurrentExecutableFolder: {
        std::optional<String> executable = ReadExecutablePath();
        if (!executable) {
            logger.Print(LogLevel::Warning, "GetSpecialLocation", ": Failed resolving current executable path.");
            return File();
        }
        File const file(*executable);
        return location == SpecialFileLocation::CurrentExecutableFile ? file : file.GetFolder();
    }
    case SpecialFileLocation::UserDocuments:
        return GetHomeFolder().GetChildFile("Documents/");
    case SpecialFileLocation::UserApplicationData:
    case SpecialFileLocation::UserLibrary:
        return GetXDGFolder("XDG_DATA_HOME", ".local/share/");
    case SpecialFileLocation::CommonLibrary:
        return File("/usr/share/");
    case SpecialFileLocation::UserCaches: {
        File const caches = GetXDGFolder("XDG_CACHE_HOME", ".cache/");
        // The result isn't checked: the path is returned even if the folder couldn't be made.
        caches.Create();
        return caches;
    }
    case SpecialFileLocation::System:
        return File("/usr/");
    case SpecialFileLocation::Applications:
    case SpecialFileLocation::CommonApplications:
        return File("/opt/");
    case SpecialFileLocation::BundleResources:
        // Looked up beside the module and not beside the program: a module "/opt/x/lib.so" gives
        // "/opt/x/Resources/".
        return File(GetModuleFilePath()).GetFolder().GetChildFile("Resources/");
    case SpecialFileLocation::SystemFonts:
        return GetSpecialLocation(SpecialFileLocation::CommonLibrary).GetChildFile("fonts/");
    case SpecialFileLocation::CommonFonts:
        return File("/usr/local/share/fonts/");
    case SpecialFileLocation::UserFonts:
        // Follows XDG_DATA_HOME through UserLibrary; without that variable it is
        // ".local/share/fonts/" in the home folder.
        return GetSpecialLocation(SpecialFileLocation::UserLibrary).GetChildFile("fonts/");
    }
    return File();
}

std::ostream& operator<<(std::ostream& stream, File const& file) {
    return stream << file.GetPath();
}

}  // namespace kesh
