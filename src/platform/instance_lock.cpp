/*
 * Takes an exclusive flock on a lock file, binds a Unix stream socket beside it, and runs a
 * listener thread that calls the activation callback for each exact request from a peer with the
 * same user id. TryAcquire opens and locks the file, then binds the socket and gives both
 * descriptors to the constructor. The constructor starts the thread only when both the socket and
 * a wake pipe exist. RequestActivation is the client side: it connects to the same socket path and
 * sends the request line. The destructor writes to the wake pipe to end Listen, joins the thread,
 * then closes and unlinks the socket.
 */
#include "platform/instance_lock.h"

#include "platform/signal_stack.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace platform {
namespace {

// The request is nine bytes without the terminating NUL; both sides use sizeof kRequest - 1 as its
// length.
constexpr char kRequest[] = "activate\n";

// Copies the path with its NUL after zeroing the address; a path of sizeof sun_path bytes or more
// is refused rather than truncated.
bool FillAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

int BindListener(const std::string& path) {
    sockaddr_un address{};
    if (!FillAddress(path, address))
        return -1;
    // Non-blocking, so accept4 in Listen fails with EAGAIN instead of blocking when no connection
    // is pending.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    // Only the lock holder binds, so a socket file left here belongs to a dead instance.
    ::unlink(path.c_str());
    // Allows a backlog of eight pending connections; on any failure the descriptor is closed and
    // -1 is returned.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Compares the connecting process's user id, read from the kernel through SO_PEERCRED, with this
// process's real user id; a failed query counts as a different user.
bool SamePeerUser(int fd) {
    ucred cred{};
    socklen_t length = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && cred.uid == ::getuid();
}

}  // namespace

std::unique_ptr<InstanceLock> InstanceLock::TryAcquire(const std::string& dir, const std::string& name,
                                                       std::function<void()> onActivate, int* failure) {
    // Reset first, so a nullptr with failure still 0 means the lock is held elsewhere.
    if (failure)
        *failure = 0;
    const std::string lockPath = dir + "/" + name + ".lock";
    // O_NOFOLLOW makes open fail when the lock path is a symlink; the file's contents are never
    // read or written.
    const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lockFd < 0) {
        if (failure)
            *failure = errno;
        return nullptr;
    }
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting for the holder to
    // exit.
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        // Only EWOULDBLOCK means a holder; ENOLCK and the like are a file system without locks.
        if (failure && errno != EWOULDBLOCK)
            *failure = errno;
        ::close(lockFd);
        return nullptr;
    }
    const std::string socketPath = dir + "/" + name + ".sock";
    // A bind failure gives -1 and still yields a lock: the instance runs, but RequestActivation
    // from later starts returns false.
    const int listenFd = BindListener(socketPath);
    return std::unique_ptr<InstanceLock>(
        new InstanceLock(lockFd, listenFd, socketPath, std::move(onActivate)));
}

bool InstanceLock::RequestActivation(const std::string& dir, const std::string& name) {
    sockaddr_un address{};
    if (!FillAddress(dir + "/" + name + ".sock", address))
        return false;
    // The holder binds its socket right after taking the lock; give a racing start a moment.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Each attempt uses a fresh socket; ENOENT (no socket file yet) and ECONNREFUSED (nobody
    // listening) are retried every 20 ms until two seconds pass.
    for (;;) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            // Success means all nine bytes reached the kernel, not that the holder acted on them.
            const bool sent = ::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) ==
                              static_cast<ssize_t>(sizeof kRequest - 1);
            ::close(fd);
            return sent;
        }
        const int error = errno;
        ::close(fd);
        if ((error != ENOENT && error != ECONNREFUSED) || std::chrono::steady_clock::now() >= deadline)
            return false;
        ::poll(nullptr, 0, 20);
    }
}

InstanceLock::InstanceLock(int lockFd, int listenFd, std::string socketPath, std::function<void()> onActivate)
    : lockFd_(lockFd),
      listenFd_(listenFd),
      socketPath_(std::move(socketPath)),
      onActivate_(std::move(onActivate)) {
    // Without a bound socket or the wake pipe, no thread starts: the object still holds the lock
    // but never calls onActivate.
    if (listenFd_ >= 0 && ::pipe2(wakeFds_, O_CLOEXEC) == 0)
        listener_ = std::thread([this] {
            EnsureSignalStack();
            Listen();
        });
}

InstanceLock::~InstanceLock() {
    // The join must come before the descriptors close, because the thread still polls them.
    if (listener_.joinable()) {
        const char stop = 1;
        (void)!::write(wakeFds_[1], &stop, 1);
        listener_.join();
    }
    for (int fd : wakeFds_)
        if (fd >= 0)
            ::close(fd);
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        ::unlink(socketPath_.c_str());
    }
    ::close(lockFd_);  // drops the flock
}

void InstanceLock::Listen() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Checked before accept, so a stop wins even when a connection is also waiting.
        if (fds[1].revents)
            return;
        const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            // Out of descriptors or memory: the socket stays readable, so back off instead of spinning.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                ::poll(nullptr, 0, 100);
            continue;
        }
        // Bytes past the ninth are never read, so only the first nine are compared.
        char buffer[sizeof kRequest] = {};
        size_t got = 0;
        // One slow client must not hold the listener: the whole request gets half a second.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (got < sizeof kRequest - 1) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd in{client, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&in, 1, static_cast<int>(left.count())) <= 0)
                break;
            const ssize_t n = ::recv(client, buffer + got, sizeof kRequest - 1 - got, 0);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        const bool valid = got == sizeof kRequest - 1 && std::memcmp(buffer, kRequest, got) == 0;
        // The client is closed before the callback runs, so it never waits on onActivate.
        const bool trusted = SamePeerUser(client);
        ::close(client);
        if (valid && trusted && onActivate_)
            onActivate_();
    }
}

}  // namespace platform
