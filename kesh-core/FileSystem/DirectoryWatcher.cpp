#include "kesh-core/FileSystem/DirectoryWatcher.h"

#include "kesh-core/Logging/Logger.h"
#include "kesh-core/Threading/Thread.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kesh {
namespace {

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

// One watcher's folders, as the service sees them. Guarded by the service's mutex.
struct DirectoryWatcher::Tree {
    WaitableEvent const* changed = nullptr;
    std::string root;
    std::unordered_set<int> watches;
    // Set while a batch of events is read, for the trees it touches.
    bool touched = false;
};

// The process's one inotify instance and the thread that reads it. It lives while any
// watcher does. The thread waits on the inotify descriptor and on a wake-up descriptor
// together, so a stop ends it at once.
class DirectoryWatcher::Service : public Thread {
public:
    static std::shared_ptr<Service> Acquire() {
        static std::mutex mutex;
        static std::weak_ptr<Service> current;
        std::lock_guard lock(mutex);
        std::shared_ptr<Service> service = current.lock();
        if (!service) {
            service = std::make_shared<Service>();
            current = service;
        }
        return service;
    }

    Service() : Thread("DirectoryWatcher") {
        descriptor = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (descriptor < 0) {
            Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, "Cannot watch folders for changes: ",
                                     std::strerror(errno));
            return;
        }
        wakeDescriptor = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeDescriptor < 0) {
            Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, "Cannot watch folders for changes: ",
                                     std::strerror(errno));
            return;
        }
        Start();
    }

    ~Service() override {
        if (wakeDescriptor >= 0) {
            uint64_t const one = 1;
            [[maybe_unused]] ssize_t const written = ::write(wakeDescriptor, &one, sizeof(one));
        }
        Stop(kWaitForever);
        if (wakeDescriptor >= 0)
            ::close(wakeDescriptor);
        if (descriptor >= 0)
            ::close(descriptor);
    }

    void Add(Tree& watched) {
        std::lock_guard lock(mutex);
        trees.push_back(&watched);
        WatchTree(watched, watched.root);
    }

    // Afterwards the thread no longer touches the tree. A folder that no other tree
    // watches is given up.
    void Remove(Tree& watched) {
        std::lock_guard lock(mutex);
        trees.erase(std::find(trees.begin(), trees.end(), &watched));
        for (int watch : watched.watches) {
            std::vector<Tree*>& watchers = users[watch];
            watchers.erase(std::find(watchers.begin(), watchers.end(), &watched));
            if (!watchers.empty())
                continue;
            ::inotify_rm_watch(descriptor, watch);
            users.erase(watch);
            folders.erase(watch);
        }
    }

protected:
    void Run() override {
        while (WaitForEvents() && ReadEvents()) {
        }
    }

private:
    // Under the mutex: watches the folder and every folder below it for the tree. Folders
    // are listed after they are watched, so one made in between is either listed or
    // reported. A folder two trees share is one watch of the instance.
    void WatchTree(Tree& watched, std::string const& folder) {
        if (descriptor < 0)
            return;
        int const watch = ::inotify_add_watch(descriptor, folder.c_str(), kWatchedEvents | kWatchFlags);
        if (watch < 0) {
            Logger::Instance().Print(LogLevel::Warning, KESH_LOCATION, "Cannot watch folder '", folder,
                                     "' for changes: ", std::strerror(errno));
            return;
        }
        folders[watch] = folder;
        if (watched.watches.insert(watch).second)
            users[watch].push_back(&watched);
        DIR* listing = ::opendir(folder.c_str());
        if (!listing)
            return;
        while (dirent const* entry = ::readdir(listing)) {
            if (IsSubFolder(folder, *entry))
                WatchTree(watched, folder + entry->d_name + "/");
        }
        ::closedir(listing);
    }

    // False when the thread should end.
    bool WaitForEvents() {
        pollfd waits[2] = {{descriptor, POLLIN, 0}, {wakeDescriptor, POLLIN, 0}};
        while (::poll(waits, 2, -1) < 0) {
            if (errno != EINTR)
                return false;
        }
        return waits[1].revents == 0;
    }

    // Reads what has arrived as one batch: watches new folders, then reports the batch to
    // every tree it touched. False when the descriptor failed.
    bool ReadEvents() {
        alignas(inotify_event) char buffer[16384];
        std::lock_guard lock(mutex);
        while (true) {
            ssize_t const count = ::read(descriptor, buffer, sizeof(buffer));
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0 && errno == EAGAIN)
                break;
            if (count <= 0)
                return false;
            for (ssize_t offset = 0; offset < count;) {
                auto const* event = reinterpret_cast<inotify_event const*>(buffer + offset);
                HandleEvent(*event);
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        for (Tree* watched : trees) {
            if (watched->touched)
                watched->changed->Trigger();
            watched->touched = false;
        }
        return true;
    }

    // Under the mutex.
    void HandleEvent(inotify_event const& event) {
        if (event.mask & IN_Q_OVERFLOW) {
            // Events were lost, new folders among them perhaps: look at every tree again.
            for (Tree* watched : trees) {
                watched->touched = true;
                WatchTree(*watched, watched->root);
            }
            return;
        }
        auto const found = users.find(event.wd);
        if (found == users.end())
            return;
        // Copied: watching a new folder may add to the map.
        std::vector<Tree*> const watchers = found->second;
        for (Tree* watched : watchers)
            watched->touched = true;
        if (event.mask & IN_IGNORED) {
            // The folder is gone (or was given up): so is its watch, for every tree.
            for (Tree* watched : watchers)
                watched->watches.erase(event.wd);
            users.erase(event.wd);
            folders.erase(event.wd);
            return;
        }
        if ((event.mask & IN_ISDIR) && (event.mask & (IN_CREATE | IN_MOVED_TO)) && event.len > 0) {
            std::string const folder = folders[event.wd] + event.name + "/";
            for (Tree* watched : watchers)
                WatchTree(*watched, folder);
        }
    }

    int descriptor = -1;
    int wakeDescriptor = -1;
    std::mutex mutex;
    // Guarded by the mutex: every tree, each watch's folder and the trees that use it.
    std::vector<Tree*> trees;
    std::unordered_map<int, std::string> folders;
    std::unordered_map<int, std::vector<Tree*>> users;
};

DirectoryWatcher::DirectoryWatcher(String const& path)
    : folderPath(path), service(Service::Acquire()), tree(std::make_unique<Tree>()) {
    tree->changed = &changed;
    tree->root = folderPath.GetStdString();
    service->Add(*tree);
}

DirectoryWatcher::~DirectoryWatcher() {
    service->Remove(*tree);
}

}  // namespace kesh
