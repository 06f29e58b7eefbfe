#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace sim {

// A DDS domain id held by this process alone: every DDS test, demo and
// benchmark process of this machine (parallel ctest cases, other checkouts)
// takes its domain through a lock file, so no two of them ever meet on the
// network. A process may hold several.
class DomainLease
{
public:
    // The first free id, starting from one picked by the process id.
    DomainLease()
    {
        for (int i = 0; i < kDomains && id_ < 0; ++i)
            tryLock(1 + (static_cast<int>(getpid()) + i) % kDomains, LOCK_EX | LOCK_NB);
    }
    // This id, waiting while another process holds it.
    explicit DomainLease(int id) { tryLock(id, LOCK_EX); }
    ~DomainLease()
    {
        if (fd >= 0)
            close(fd);
    }
    DomainLease(const DomainLease&) = delete;
    DomainLease& operator=(const DomainLease&) = delete;

    int id() const { return id_; }

private:
    static constexpr int kDomains = 200;

    void tryLock(int id, int how)
    {
        const std::string path = (std::filesystem::temp_directory_path() /
                                  ("tamber-dds-domain-" + std::to_string(id) + ".lock"))
                                     .string();
        // Read-only: a lock file made by another user (a run under sudo, a
        // colleague's checkout) is readable, rarely writable, and flock
        // needs no more.
        const int f = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
        if (f < 0)
            return;
        if (flock(f, how) != 0) {
            close(f);
            return;
        }
        fd = f;
        id_ = id;
    }

    int fd = -1;
    int id_ = -1;
};

} // namespace sim
