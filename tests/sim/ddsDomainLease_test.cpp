// The DDS domain leases every DDS test and check of a machine takes. A lock
// file another user made (a run under sudo, a colleague's checkout: 0644,
// theirs) must still lease its domain; otherwise every DDS test of that
// user runs on no domain at all.

#include "sim/ddsDomainLease.h"

#include "childProcess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// nobody:nogroup
constexpr uid_t kOtherUser = 65534;
constexpr gid_t kOtherGroup = 65534;

TEST(DomainLease, ALockFileAnotherUserMadeStillLeasesItsDomain)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "making another user's lock file needs root";
    std::string folder = (fs::temp_directory_path() / "tamber-lease-XXXXXX").string();
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    // The other user may enter the folder, make nothing in it, and read the
    // one lock file that is there.
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    const int domain = 17;
    const std::string file = folder + "/tamber-dds-domain-" + std::to_string(domain) + ".lock";
    const int made = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(made, 0);
    // Readable by others whatever the umask of the run (077 keeps files
    // to their owner).
    ASSERT_EQ(fchmod(made, 0644), 0);
    close(made);

    childProcess::Child child([&](childProcess::Report&) {
        if (setenv("TMPDIR", folder.c_str(), 1) != 0 || setgid(kOtherGroup) != 0 ||
            setuid(kOtherUser) != 0)
            return 2;
        // Any free domain: only the one whose file is there can be had.
        sim::DomainLease any;
        return any.id() == domain ? 0 : 1;
    });
    ASSERT_GE(child.pid(), 0);
    const childProcess::Ending lease = child.await(std::chrono::seconds(60));
    ASSERT_TRUE(lease.ended) << "the child did not end";
    const int status = lease.status;
    fs::remove_all(folder);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no domain leased; 2: could not become another user";
}

} // namespace
