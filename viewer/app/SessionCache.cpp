#include "viewer/app/SessionCache.h"

#include "kesh-core/Logging/Logger.h"

#include <filesystem>
#include <system_error>

namespace kesh {

File SessionCache::MakeSessionFolder(File const& cacheFolder, String const& name) {
    File const folder = cacheFolder.GetChildFile(name + File::FOLDER_DELIMITER);
    std::error_code error;
    std::filesystem::create_directories(cacheFolder.GetSTDPath(), error);
    if (error || !std::filesystem::create_directory(folder.GetSTDPath(), error) || error) {
        Logger::Instance().Print(LogLevel::Error, "Cannot make the session folder '", folder, "'.");
        return File();
    }
    if (!folder.GetChildFile(kMarkerName).Create()) {
        folder.DeleteFile();
        return File();
    }
    return folder;
}

int SessionCache::DeleteSessionFolders(File const& cacheFolder) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::path const root(cacheFolder.GetSTDPath());
    if (fs::is_symlink(fs::symlink_status(root, error)) || !fs::is_directory(fs::symlink_status(root, error)))
        return 0;
    int deleted = 0;
    for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        fs::file_status const status = it->symlink_status(error);
        if (error || fs::is_symlink(status) || !fs::is_directory(status))
            continue;
        fs::file_status const marker = fs::symlink_status(it->path() / kMarkerName, error);
        if (!fs::is_regular_file(marker))
            continue;
        std::error_code removeError;
        fs::remove_all(it->path(), removeError);
        if (removeError)
            Logger::Instance().Print(LogLevel::Warning, "Cannot delete the session folder '",
                                     String(it->path().string().c_str()), "'.");
        else
            ++deleted;
    }
    return deleted;
}

}  // namespace kesh
