/*
 * Tests the single-instance lock. TryAcquire hands out a lock object only while no other holder of
 * the same name exists in the runtime folder, and the holder serves activation requests on a Unix
 * socket there. RequestActivation connects as a second instance would, and each well-formed
 * request runs the holder's callback once; activations_ counts those calls. Destroying the lock
 * releases the name and removes the socket file, so a new holder can start, and stale socket files
 * must not block it.
 */
#include "platform/instance_lock.h"

#include "support/test_env.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace {

using platform::InstanceLock;
using testenv::Exists;

class InstanceLockTest : public testenv::TempEnvTest {
protected:
    std::unique_ptr<InstanceLock> Acquire(const std::string& name = "parlatto") {
        // The callback counts activations. The tests read the counter while polling with
        // WaitUntil, so it is atomic.
        return InstanceLock::TryAcquire(env.RuntimeDir(), name, [this] { activations_.fetch_add(1); });
    }
    bool Request(const std::string& name = "parlatto") {
        return InstanceLock::RequestActivation(env.RuntimeDir(), name);
    }
    // Built from the default name only, so it refers to the socket of the default lock.
    std::string SocketPath() const { return env.RuntimeDir() + "/parlatto.sock"; }

    // Connects to the holder and sends raw bytes, as a confused or hostile client would.
    bool SendRaw(const std::string& bytes) const {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address is zeroed first and at most size - 1 bytes are copied, so sun_path stays
        // NUL-terminated.
        std::strncpy(address.sun_path, SocketPath().c_str(), sizeof address.sun_path - 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
        // With empty bytes the client only connects and closes.
        if (ok && !bytes.empty())
            ok = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
        ::close(fd);
        return ok;
    }

    std::atomic<int> activations_{0};
};

TEST_F(InstanceLockTest, SecondAcquireFailsWhileFirstLives) {
    std::unique_ptr<InstanceLock> first = Acquire();
    ASSERT_TRUE(first);
    // A second holder of the same name gets null while the first one lives.
    EXPECT_FALSE(Acquire());
    EXPECT_TRUE(Acquire("other-name"));  // other names are independent
    // Destroying the first lock releases the name.
    first.reset();
    EXPECT_TRUE(Acquire());
}

TEST_F(InstanceLockTest, TellsAHeldLockFromOneThatCannotBeMade) {
    std::unique_ptr<InstanceLock> first = Acquire();
    ASSERT_TRUE(first);
    // failure is an out value: 0 when the lock is held by another, otherwise the errno that
    // stopped the lock from being made.
    int failure = -1;
    EXPECT_FALSE(InstanceLock::TryAcquire(env.RuntimeDir(), "parlatto", nullptr, &failure));
    EXPECT_EQ(failure, 0) << "held by another";

    testenv::WriteFile(env.Root() + "/file", "");
    ASSERT_EQ(::mkdir((env.Root() + "/locked").c_str(), 0500), 0);
    ASSERT_EQ(::mkdir((env.Root() + "/folder").c_str(), 0700), 0);
    // A folder sits where the lock file would go, so opening it fails with EISDIR.
    ASSERT_EQ(::mkdir((env.Root() + "/folder/parlatto.lock").c_str(), 0700), 0);
    const struct {
        std::string dir;
        int error;
    } cases[] = {
        {env.Root() + "/gone", ENOENT},  // a stale XDG_RUNTIME_DIR
        {env.Root() + "/file", ENOTDIR},
        {env.Root() + "/folder", EISDIR},
        {env.Root() + "/locked", ::geteuid() == 0 ? 0 : EACCES},  // root writes anywhere
    };
    for (const auto& c : cases) {
        failure = -1;
        std::unique_ptr<InstanceLock> lock = InstanceLock::TryAcquire(c.dir, "parlatto", nullptr, &failure);
        EXPECT_EQ(failure, c.error) << c.dir;
        // A lock is returned exactly when no error is reported.
        EXPECT_EQ(lock != nullptr, c.error == 0) << c.dir;
    }
}

TEST_F(InstanceLockTest, ActivationReachesHolder) {
    std::unique_ptr<InstanceLock> lock = Acquire();
    ASSERT_TRUE(lock);
    ASSERT_TRUE(Request());
    // Each request must run the callback once, so the count reaches 1 and then 2.
    ASSERT_TRUE(testenv::WaitUntil([&] { return activations_.load() == 1; }));
    ASSERT_TRUE(Request());
    EXPECT_TRUE(testenv::WaitUntil([&] { return activations_.load() == 2; }));
}

TEST_F(InstanceLockTest, MalformedRequestsDoNotActivate) {
    std::unique_ptr<InstanceLock> lock = Acquire();
    ASSERT_TRUE(lock);
    // Empty, cut-short, wrong and wrongly cased requests must all be ignored by the holder.
    for (const char* bytes : {"", "activ", "hello wor\n", "ACTIVATE\n"}) {
        SCOPED_TRACE(bytes);
        EXPECT_TRUE(SendRaw(bytes));
    }
    // The listener serves clients in turn, so the valid request is handled after all of them.
    ASSERT_TRUE(Request());
    ASSERT_TRUE(testenv::WaitUntil([&] { return activations_.load() >= 1; }));
    // Waiting for at least 1 and then checking for exactly 1 shows that none of the malformed
    // requests were counted.
    EXPECT_EQ(activations_.load(), 1);
}

void PlantDeadSocket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // bind creates the socket file; an ASSERT here returns only from this helper.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);  // the file stays, with nobody listening
}

TEST_F(InstanceLockTest, RequestWithoutHolderFails) {
    // The lock is created and destroyed at once.
    Acquire().reset();
    EXPECT_FALSE(Exists(SocketPath()));  // a holder that ends cleans up after itself
    EXPECT_FALSE(Request());

    PlantDeadSocket(SocketPath());
    // A socket file with no listener must also make the request fail.
    EXPECT_FALSE(Request());
}

TEST_F(InstanceLockTest, StaleSocketFilesDoNotStopNewHolder) {
    const struct {
        const char* name;
        void (*plant)(const std::string& path);
    } cases[] = {
        {"regular file", [](const std::string& path) { testenv::WriteFile(path, "stale"); }},
        {"socket of a dead instance", PlantDeadSocket},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant(SocketPath());
        ASSERT_TRUE(Exists(SocketPath()));
        // The counter is reset so that each case expects exactly one activation.
        activations_.store(0);
        {
            // The inner scope destroys the lock before the check below that its socket file is
            // gone.
            std::unique_ptr<InstanceLock> lock = Acquire();
            ASSERT_TRUE(lock);
            ASSERT_TRUE(Request());
            EXPECT_TRUE(testenv::WaitUntil([&] { return activations_.load() == 1; }));
        }
        EXPECT_FALSE(Exists(SocketPath()));
    }
}

}  // namespace
