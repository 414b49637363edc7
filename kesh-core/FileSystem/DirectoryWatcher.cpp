#include "kesh-core/FileSystem/DirectoryWatcher.h"

#include "kesh-core/Threading/Thread.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>

namespace kesh {
namespace {

constexpr size_t kThreadNameTailLength = 40;
// Changes of the folders' contents; the watcher's own listings (open, read, close without
// writing) are not among them.
constexpr uint32_t kWatchedEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                    IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kWatchFlags = IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

bool IsSubFolder(std::string const& folder, dirent const& entry) {
    if (std::strcmp(entry.d_name, ".") == 0 || std::strcmp(entry.d_name, "..") == 0)
        return false;
    if (entry.d_type != DT_UNKNOWN)
        return entry.d_type == DT_DIR;
    struct stat status {};
    return ::lstat((folder + entry.d_name).c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

// The watcher thread: waits on the inotify descriptor and on a wake-up descriptor together,
// so a stop ends it at once, also before it first waits.
class DirectoryWatcher::Pimpl : public Thread {
public:
    Pimpl(String const& path, WaitableEvent const& changedEvent)
        : Thread(GetThreadName(path)), folderPath(path.GetStdString()), changed(changedEvent) {
        wakeDescriptor = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        Start();
        started.WaitForTrigger();
    }

    ~Pimpl() override {
        if (wakeDescriptor >= 0) {
            uint64_t const one = 1;
            [[maybe_unused]] ssize_t const written = ::write(wakeDescriptor, &one, sizeof(one));
        }
        Stop(100);
        if (wakeDescriptor >= 0)
            ::close(wakeDescriptor);
    }

protected:
    void Run() override {
        int const descriptor = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (descriptor >= 0)
            WatchTree(descriptor, folderPath);
        started.Trigger();
        if (descriptor < 0 || wakeDescriptor < 0) {
            if (descriptor >= 0)
                ::close(descriptor);
            return;
        }
        while (WaitForEvents(descriptor) && ReadEvents(descriptor)) {
        }
        ::close(descriptor);
    }

private:
    // Watches the folder and every folder below it. Folders are listed after they are
    // watched, so one made in between is either listed or reported.
    void WatchTree(int descriptor, std::string const& folder) {
        int const watch = ::inotify_add_watch(descriptor, folder.c_str(), kWatchedEvents | kWatchFlags);
        if (watch < 0)
            return;
        folders[watch] = folder;
        DIR* listing = ::opendir(folder.c_str());
        if (!listing)
            return;
        while (dirent const* entry = ::readdir(listing)) {
            if (IsSubFolder(folder, *entry))
                WatchTree(descriptor, folder + entry->d_name + "/");
        }
        ::closedir(listing);
    }

    // False when the thread should end.
    bool WaitForEvents(int descriptor) {
        pollfd waits[2] = {{descriptor, POLLIN, 0}, {wakeDescriptor, POLLIN, 0}};
        while (::poll(waits, 2, -1) < 0) {
            if (errno != EINTR)
                return false;
        }
        return waits[1].revents == 0;
    }

    // Reads what has arrived as one batch: watches new folders, then reports the batch.
    // False when the descriptor failed.
    bool ReadEvents(int descriptor) {
        alignas(inotify_event) char buffer[16384];
        bool any = false;
        while (true) {
            ssize_t const count = ::read(descriptor, buffer, sizeof(buffer));
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0 && errno == EAGAIN)
                break;
            if (count <= 0)
                return false;
            any = true;
            for (ssize_t offset = 0; offset < count;) {
                auto const* event = reinterpret_cast<inotify_event const*>(buffer + offset);
                HandleEvent(descriptor, *event);
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        if (any)
            changed.Trigger();
        return true;
    }

    void HandleEvent(int descriptor, inotify_event const& event) {
        if (event.mask & IN_Q_OVERFLOW) {
            // Events were lost, new folders among them perhaps: look at the whole tree again.
            WatchTree(descriptor, folderPath);
            return;
        }
        if (event.mask & IN_IGNORED) {
            folders.erase(event.wd);
            return;
        }
        auto const folder = folders.find(event.wd);
        if (folder != folders.end() && (event.mask & IN_ISDIR) && (event.mask & (IN_CREATE | IN_MOVED_TO)) &&
            event.len > 0)
            WatchTree(descriptor, folder->second + event.name + "/");
    }

    std::string const folderPath;
    WaitableEvent const& changed;
    WaitableEvent started;
    int wakeDescriptor = -1;
    // Used only by the watcher thread.
    std::unordered_map<int, std::string> folders;
};

DirectoryWatcher::DirectoryWatcher(String const& path)
    : folderPath(path), pimpl(std::make_unique<Pimpl>(folderPath, changed)) {}

DirectoryWatcher::~DirectoryWatcher() = default;

String DirectoryWatcher::GetThreadName(String const& path) {
    size_t const length = path.GetNumCharacters();
    size_t const start = length > kThreadNameTailLength ? length - kThreadNameTailLength : 0;
    return String("DirectoryWatcher: ") + path.SubString(start);
}

}  // namespace kesh
