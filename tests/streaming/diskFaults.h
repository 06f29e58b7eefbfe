#pragma once

// Ways to make a disk misbehave under a test: a folder that refuses files
// even to root, a file system of its own that fills, a limit on the size of
// every file the process writes (a full disk where no file system of its
// own can be made).

#include "childProcess.h"
#include "sanitizerBuild.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#ifdef TAMBER_TEST_ASAN
// When a chunk write of a packet-table append fails, the HDF5 library drops
// the chunk buffers it was writing without freeing them: a leak inside the
// library on a full disk, which a disk that fills provokes on purpose.
// (Matched by the library's name: the leak checker's quick stack walk stops
// inside the library.) Inline: every test file that fills a disk includes
// it, and the binary keeps one.
extern "C" inline __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions()
{
    return "leak:libhdf5_serial.so\n";
}
#endif

namespace diskFaults {

// Takes from the calling thread (and the threads it starts afterwards) the
// capabilities that let root write into any folder, so that a folder's
// permissions hold in a test run as root. Restored when it ends.
class FolderPermissionsHold
{
public:
    FolderPermissionsHold()
    {
        if (syscall(SYS_capget, &header_, saved_) != 0)
            return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        changed_ = syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~FolderPermissionsHold()
    {
        if (changed_)
            syscall(SYS_capset, &header_, saved_);
    }
    FolderPermissionsHold(const FolderPermissionsHold&) = delete;
    FolderPermissionsHold& operator=(const FolderPermissionsHold&) = delete;

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2] = {};
    bool changed_ = false;
};

inline bool can_create_in(const std::filesystem::path& folder)
{
    const std::string probe = (folder / "probe").string();
    const int fd = ::open(probe.c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0)
        return false;
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

inline bool write_text(const char* path, const std::string& text)
{
    const int fd = ::open(path, O_WRONLY);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// Runs `scenario` in a child process whose `folder` is a file system of
// 256 KiB of its own: a tmpfs in a private mount namespace, which is gone
// with the child, so nothing stays mounted. The child ends through exit(),
// so the HDF5 library's own clean-up at process end runs too. Returns the
// child's exit status and what the scenario printed; status 77 when the
// machine allows no such file system. A child still running after two
// minutes hangs, and is killed.
inline std::pair<int, std::string> in_small_filesystem(const std::string& folder,
                                                const std::function<std::string()>& scenario)
{
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    const childProcess::Ending ending = childProcess::run(
        [&](childProcess::Report& report) {
            bool ok = unshare(CLONE_NEWNS) == 0;
            if (!ok)  // without the privilege: a user namespace of its own first
                ok = unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 &&
                     write_text("/proc/self/setgroups", "deny") &&
                     write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
                     write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
            ok = ok && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                 mount("tamber-test", folder.c_str(), "tmpfs", 0, "size=256k") == 0;
            if (!ok)
                return 77;
            if (!report.write(scenario()))
                return 3;
            ::close(report.fd());
            std::exit(0);
        },
        std::chrono::minutes(2));
    if (!ending.ended && ending.status == -1)
        return {-1, "fork failed"};
    return {ending.status, ending.report};
}

// While it lives, no file of the process may grow past `bytes`: writes
// beyond fail as on a full disk (the signal such a write raises is ignored).
struct FileSizeLimit
{
    rlimit saved{};
    void (*handler)(int) = nullptr;
    explicit FileSizeLimit(rlim_t bytes)
    {
        handler = signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit low = saved;
        low.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &low);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, handler);
    }
};


} // namespace diskFaults
