/*
 * Checks in forked child processes that BackgroundTransfers::StopAll aborts a curl transfer stuck
 * on a loopback listener that accepts but never replies, waits for the thread that ran it, and
 * refuses new transfers afterwards. A second case checks that StopAll returns at once when nothing
 * is running. The parent keeps the listener open until the child exits and turns the child's exit
 * status into the result: 0 passes, and each other code names the step that failed.
 */
#include "maintenance/background_transfers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

// A port that takes connections and never answers them.
int SilentListener(int& port) {
    // The zeroed port makes bind pick a free one, and getsockname reads it back; any failing step
    // gives -1.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return -1;
    port = ntohs(address.sin_port);
    return fd;
}

// The stop ends for good in its process, so each case runs in a child of its own.
int InChild(void (*body)(int port)) {
    int port = 0;
    const int listener = SilentListener(port);
    if (listener < 0)
        return -1;
    const pid_t child = ::fork();
    // If body returns instead of exiting, the child reports 99.
    if (child == 0) {
        body(port);
        ::_exit(99);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(listener);
    // A child killed by a signal reports 128 plus the signal number.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(BackgroundTransfers, StoppingAbortsAHangingTransferAndWaitsForItsThread) {
    EXPECT_EQ(InChild([](int port) {
                  curl_global_init(CURL_GLOBAL_DEFAULT);
                  std::atomic<int> result{-1};
                  if (!BackgroundTransfers::Begin())
                      ::_exit(1);
                  // The thread registers its handle so that StopAll can abort it, and it pairs the
                  // Begin above with End once curl returns.
                  std::thread([port, &result] {
                      CURL* curl = curl_easy_init();
                      const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/never";
                      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
                      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
                      BackgroundTransfers::AbortWhenStopping(curl);
                      result = curl_easy_perform(curl);
                      curl_easy_cleanup(curl);
                      BackgroundTransfers::End();
                  }).detach();
                  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // well inside the transfer
                  if (!BackgroundTransfers::StopAll(std::chrono::seconds(30)))
                      ::_exit(2);
                  if (result != CURLE_ABORTED_BY_CALLBACK)
                      ::_exit(3);
                  // After StopAll, Begin must fail; the child exits with 4 if it succeeds.
                  if (BackgroundTransfers::Begin())
                      ::_exit(4);  // nothing new starts once stopping
                  curl_global_cleanup();
                  ::_exit(0);
              }),
              0);
}

TEST(BackgroundTransfers, StoppingWithoutTransfersReturnsAtOnce) {
    EXPECT_EQ(
        InChild([](int) { ::_exit(BackgroundTransfers::StopAll(std::chrono::milliseconds(0)) ? 0 : 1); }), 0);
}

}  // namespace
