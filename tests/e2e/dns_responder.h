#pragma once

// A small DNS server for host-mode tests: it answers A queries on UDP port 53 of a
// loopback address of its own (127.53.x.y) from a table the test fills, counts the
// queries per name, and can hold back the answer for a name. Names it does not know
// get "no such name". Point a resolv.conf at address() and every lookup that leaves
// the hosts file lands here, never at the machine's resolver.

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class DnsResponder {
  public:
    // Binds a free 127.53.x.y:53 (needs root) and starts serving; false when it cannot.
    bool start();
    // Stops serving; answers still held back are sent first.
    void stop();
    ~DnsResponder() { stop(); }

    const std::string &address() const { return address_; }
    // Answers A queries for name (any letter case) with the IPv4 address, after
    // delay_ms. An empty address makes the name unknown again.
    void set(const std::string &name, const std::string &ipv4, int delay_ms = 0);
    // A queries received so far for the name.
    int queries(const std::string &name);
    // Waits until at least n A queries for the name have arrived; false after timeout_ms.
    bool wait_queries(const std::string &name, int n, int timeout_ms);

  private:
    struct Answer {
        std::string ipv4;
        int delay_ms = 0;
    };
    void serve();
    void answer(const std::string &query, const std::string &peer);

    int fd_ = -1;
    std::string address_;
    std::atomic<bool> stopping_{false};
    std::thread server_;
    std::mutex mutex_; // guards everything below
    std::map<std::string, Answer> answers_;
    std::map<std::string, int> queries_;
    std::vector<std::thread> delayed_; // answers being held back
};
