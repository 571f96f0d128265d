/*
 * Runs a cpp-httplib server on a background thread, bound to a kernel-chosen port on 127.0.0.1.
 * Each request is recorded under a mutex and answered from a table of canned replies keyed by
 * path. SilentServer instead accepts raw TCP connections on its own thread and holds them open.
 * Each LoopbackServer constructor calls Start after creating server_. Both destructors stop the
 * background loop before joining it, so the thread never outlives the members it reads.
 */
#include "support/loopback_server.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace testenv {

// Matching is exact and case-sensitive because the multimap uses the default ordering. With
// repeated header names, find returns one of the matching entries. An absent header gives an empty
// string.
std::string RecordedRequest::Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()) {
    Start();
}

LoopbackServer::LoopbackServer(const std::string& certFile, const std::string& keyFile)
    : server_(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str())), tls_(true) {
    Start();
}

void LoopbackServer::Start() {
    // One handler serves both GET and POST. Recording and reply lookup happen under the lock, but
    // the delay and the response writing happen outside it, so a slow reply does not block other
    // requests, SetReply or Requests.
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
        CannedReply reply;
        {
            std::lock_guard lock(mutex_);
            RecordedRequest recorded{req.method, req.target, req.body, {}, {}};
            for (const auto& [name, value] : req.headers)
                recorded.headers.emplace(name, value);
            for (const auto& [name, file] : req.files)
                recorded.parts.push_back({file.name, file.filename, file.content_type, file.content});
            requests_.push_back(std::move(recorded));
            // Lookup uses req.path, which has no query, so a reply set for "/a" also answers
            // "/a?x=1". Otherwise the "" entry applies, and failing that a default CannedReply:
            // 200, text/plain, empty body.
            auto it = replies_.find(req.path);
            if (it == replies_.end())
                it = replies_.find("");
            if (it != replies_.end())
                reply = it->second;
        }
        if (reply.delay.count() > 0)
            std::this_thread::sleep_for(reply.delay);
        res.status = reply.status;
        for (const auto& [name, value] : reply.headers)
            res.set_header(name, value);
        res.set_content(reply.body, reply.contentType.c_str());
    };
    // The ".*" pattern matches every path.
    server_->Get(".*", handle);
    server_->Post(".*", handle);
    // Without a bound port no test can reach the server, so failure ends the process at once.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0)
        std::abort();
    // listen_after_bind blocks in the accept loop until stop() is called.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() before the accept loop began would be lost and the loop would never end.
    while (!server_->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackServer::~LoopbackServer() {
    server_->stop();
    thread_.join();
}

std::string LoopbackServer::Url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

// Replaces any earlier reply for the path. A request that has already left the locked section
// keeps the reply it found.
void LoopbackServer::SetReply(const std::string& path, CannedReply reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
}

// Returns a copy, so callers can inspect it without holding the lock while requests keep arriving.
std::vector<RecordedRequest> LoopbackServer::Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

SilentServer::SilentServer() {
    // The address is left with port 0, so bind picks a free port, and getsockname reads it back
    // into address.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        std::abort();
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
        for (;;) {
            // The destructor's shutdown makes accept fail with an error other than EINTR or
            // ECONNABORTED, which ends this loop.
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return;  // shut down
            }
            std::lock_guard lock(mutex_);
            connections_.push_back(connection);
            accepted_.notify_all();
        }
    });
}

// The listener is closed only after the join, so the accept loop never runs on a closed
// descriptor. The connections vector is touched only once the thread is gone.
SilentServer::~SilentServer() {
    // Wakes the accept loop.
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    for (const int connection : connections_)
        ::close(connection);
}

std::string SilentServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// The predicate is checked before waiting and on every wakeup. Enough connections already, or a
// count of zero or less, returns true at once.
bool SilentServer::WaitForConnections(int count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return accepted_.wait_for(lock, limit, [&] { return static_cast<int>(connections_.size()) >= count; });
}

}  // namespace testenv
