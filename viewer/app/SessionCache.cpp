#include "viewer/app/SessionCache.h"

#include "kesh-core/Logging/Logger.h"

#include <filesystem>
#include <system_error>

namespace kesh {
namespace {

namespace fs = std::filesystem;

// A marked folder that is no link, itself or its marker.
bool IsMarkedFolder(fs::path const& folder) {
    std::error_code error;
    fs::file_status const status = fs::symlink_status(folder, error);
    if (error || fs::is_symlink(status) || !fs::is_directory(status))
        return false;
    return fs::is_regular_file(fs::symlink_status(folder / SessionCache::kMarkerName, error)) && !error;
}

bool RemoveMarkedFolder(fs::path const& folder) {
    std::error_code error;
    fs::remove_all(folder, error);
    if (!error)
        return true;
    Logger::Instance().Print(LogLevel::Warning, "Cannot delete the session folder '", String(folder.string().c_str()),
                             "'.");
    return false;
}

}  // namespace

File SessionCache::NameSessionFolder(File const& cacheFolder, String const& name) {
    // Taken by anything of that name: a file, a folder or a link, dangling or not.
    auto const taken = [&](String const& candidate) {
        std::error_code error;
        return fs::exists(fs::symlink_status(cacheFolder.GetChildFile(candidate).GetSTDPath(), error));
    };
    String chosen = name;
    for (int suffix = 2; taken(chosen); ++suffix)
        chosen = name + " " + String(suffix);
    return cacheFolder.GetChildFile(chosen + File::FOLDER_DELIMITER);
}

bool SessionCache::MarkSessionFolder(File const& folder) {
    std::error_code error;
    fs::create_directories(folder.GetSTDPath(), error);
    if (error || !fs::is_directory(fs::symlink_status(folder.GetSTDPath(), error)) ||
        !folder.GetChildFile(kMarkerName).Create()) {
        Logger::Instance().Print(LogLevel::Error, "Cannot make the session folder '", folder, "'.");
        return false;
    }
    return true;
}

File SessionCache::MakeSessionFolder(File const& cacheFolder, String const& name) {
    File const folder = cacheFolder.GetChildFile(name + File::FOLDER_DELIMITER);
    std::error_code error;
    fs::create_directories(cacheFolder.GetSTDPath(), error);
    if (error || !fs::create_directory(folder.GetSTDPath(), error) || error) {
        Logger::Instance().Print(LogLevel::Error, "Cannot make the session folder '", folder, "'.");
        return File();
    }
    if (!MarkSessionFolder(folder)) {
        folder.DeleteFile();
        return File();
    }
    return folder;
}

bool SessionCache::DeleteSessionFolder(File const& folder) {
    fs::path const path = fs::path(folder.GetSTDPath()).lexically_normal();
    // "a/b/" names the folder b: without the empty last part, the link test sees the folder itself.
    fs::path const target = path.has_filename() ? path : path.parent_path();
    return IsMarkedFolder(target) && RemoveMarkedFolder(target);
}

int SessionCache::DeleteSessionFolders(File const& cacheFolder) {
    std::error_code error;
    fs::path const root(cacheFolder.GetSTDPath());
    if (fs::is_symlink(fs::symlink_status(root, error)) || !fs::is_directory(fs::symlink_status(root, error)))
        return 0;
    int deleted = 0;
    for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        if (IsMarkedFolder(it->path()) && RemoveMarkedFolder(it->path()))
            ++deleted;
    }
    return deleted;
}

}  // namespace kesh
