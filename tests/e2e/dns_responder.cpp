/*
 * Runs a small DNS server over UDP port 53 on a random 127.53.x.y address, answering for names
 * registered with set and counting A queries per name. start binds the socket and runs serve on
 * its own thread; serve hands each datagram to answer, which parses the single question and sends
 * the reply either at once or from a sleeping thread kept in delayed_. The maps and delayed_ are
 * shared with callers under mutex_, and stop joins the server thread before the delayed ones, then
 * closes the socket.
 */
#include "dns_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <random>

constexpr int DNS_PORT = 53;
constexpr size_t HEADER_SIZE = 12;
constexpr int TYPE_A = 1;
constexpr int RCODE_NXDOMAIN = 3;
constexpr int POLL_MS = 50;

// set, queries and the parser all pass names through this, so "Shop.TEST" and "shop.test" share
// one entry.
static std::string lower(std::string s)
{
    for (char &ch : s)
        ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    return s;
}

// Writes v big-endian into two bytes that must already exist at at; 1 becomes 0x00 0x01.
static void put16(std::string &out, size_t at, int v)
{
    out[at] = static_cast<char>((v >> 8) & 0xff);
    out[at + 1] = static_cast<char>(v & 0xff);
}

// The one question of a query: its name (lower case), its type and where it ends.
// False for anything that is not a plain one-question query.
static bool parse_question(const std::string &q, std::string *name, int *type, size_t *end)
{
    // Refuses datagrams with the response bit set and any question count other than exactly one
    // (bytes 4 and 5 as 0x0001).
    if (q.size() < HEADER_SIZE || (q[2] & 0x80) || q[4] != 0 || q[5] != 1)
        return false;
    size_t at = HEADER_SIZE;
    name->clear();
    for (;;) {
        if (at >= q.size())
            return false;
        auto len = static_cast<unsigned char>(q[at++]);
        if (len == 0)
            break;
        // A length of 0x40 or more, such as a compression pointer, is refused, as is a label
        // running past the datagram.
        if (len >= 0x40 || at + len > q.size())
            return false;
        if (!name->empty())
            name->push_back('.');
        name->append(q, at, len);
        at += len;
    }
    // Type and class follow the name; class is skipped, and end lands just past it, where the
    // answer record will go.
    if (at + 4 > q.size())
        return false;
    *type = (static_cast<unsigned char>(q[at]) << 8) | static_cast<unsigned char>(q[at + 1]);
    *end = at + 4;
    *name = lower(*name);
    return true;
}

bool DnsResponder::start()
{
    std::mt19937 pick(static_cast<unsigned>(getpid()) ^
                      static_cast<unsigned>(std::random_device{}()));
    // Up to 64 random addresses are tried until one binds; if none does, fd_ stays -1 and start
    // returns false.
    for (int attempt = 0; attempt < 64 && fd_ < 0; attempt++) {
        std::string addr =
            "127.53." + std::to_string(pick() % 256) + "." + std::to_string(1 + pick() % 254);
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(DNS_PORT);
        inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            fd_ = fd;
            address_ = addr;
        } else if (fd >= 0) {
            close(fd);
        }
    }
    if (fd_ < 0)
        return false;
    stopping_ = false;
    server_ = std::thread([this] { serve(); });
    return true;
}

void DnsResponder::stop()
{
    if (fd_ < 0)
        return;
    // serve polls every POLL_MS, so the join waits about that long at most; it must end first so
    // that no delayed thread is added after the swap.
    stopping_ = true;
    server_.join();
    std::vector<std::thread> held;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held.swap(delayed_);
    }
    for (std::thread &t : held)
        t.join();
    // Closed only after the delayed threads have sent, since they write to fd_.
    close(fd_);
    fd_ = -1;
}

void DnsResponder::set(const std::string &name, const std::string &ipv4, int delay_ms)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (ipv4.empty())
        answers_.erase(lower(name));
    else
        answers_[lower(name)] = Answer{ipv4, delay_ms};
}

int DnsResponder::queries(const std::string &name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = queries_.find(lower(name));
    return it == queries_.end() ? 0 : it->second;
}

bool DnsResponder::wait_queries(const std::string &name, int n, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (queries(name) < n) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void DnsResponder::serve()
{
    char buf[1500];
    while (!stopping_) {
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, POLL_MS) <= 0)
            continue;
        sockaddr_in peer = {};
        socklen_t plen = sizeof peer;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&peer), &plen);
        if (n > 0)
            answer(std::string(buf, static_cast<size_t>(n)),
                   std::string(reinterpret_cast<const char *>(&peer), sizeof peer));
    }
}

// Builds the reply (the query's header and question, then the A record when the
// name is known and the query asks for one) and sends it now or after the delay.
void DnsResponder::answer(const std::string &query, const std::string &peer)
{
    std::string name;
    int type = 0;
    size_t end = 0;
    if (!parse_question(query, &name, &type, &end))
        return;
    std::string reply = query.substr(0, end);
    Answer known;
    bool found;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only A queries are counted, for known and unknown names alike.
        if (type == TYPE_A)
            queries_[name]++;
        auto it = answers_.find(name);
        found = it != answers_.end();
        if (found)
            known = it->second;
    }
    reply[2] = static_cast<char>(0x80 | (query[2] & 0x01)); // a reply; recursion as asked
    // Sets recursion-available, with NXDOMAIN for unknown names; a known name asked another type,
    // or holding an address inet_pton rejects, gets rcode 0 and no answer.
    reply[3] = static_cast<char>(0x80 | (found ? 0 : RCODE_NXDOMAIN));
    in_addr ip = {};
    bool with_record = found && type == TYPE_A && inet_pton(AF_INET, known.ipv4.c_str(), &ip) == 1;
    put16(reply, 6, with_record ? 1 : 0);
    put16(reply, 8, 0);
    put16(reply, 10, 0);
    if (with_record) {
        // The name as a pointer to the question, type A, class IN, 60 s, 4 bytes.
        static const char rr[] = {'\xc0', 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
        reply.append(rr, sizeof rr);
        reply.append(reinterpret_cast<const char *>(&ip), 4);
    }
    // reply and peer are captured by value, so a delayed thread still has them after answer
    // returns.
    auto send_reply = [this, reply, peer] {
        sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr *>(peer.data()),
               static_cast<socklen_t>(peer.size()));
    };
    // A known name with a delay, whatever the query type, is answered from a new thread kept for
    // stop to join.
    if (!found || known.delay_ms == 0) {
        send_reply();
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    delayed_.emplace_back([send_reply, delay = known.delay_ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        send_reply();
    });
}
