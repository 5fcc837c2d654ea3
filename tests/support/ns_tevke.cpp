// The tevke program inside a test namespace, its resolver files and a DNS responder.
#include "ns_tevke.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace tevke::test {
namespace {

using namespace std::chrono_literals;

// Enters the network namespace at `path` on this thread and returns to the previous one
// when it goes.
class ThreadInNamespace {
 public:
  // The current namespace must be opened before setns, or there would be no way back. The path
  // goes through thread-self because each thread has its own network namespace. If any step fails
  // the thread stays where it was and entered() is false.
  explicit ThreadInNamespace(const std::string& path) {
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = home_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
  }
  ~ThreadInNamespace() {
    if (entered_) ::setns(home_, CLONE_NEWNET);
    if (home_ >= 0) ::close(home_);
  }
  ThreadInNamespace(const ThreadInNamespace&) = delete;
  ThreadInNamespace& operator=(const ThreadInNamespace&) = delete;
  bool entered() const { return entered_; }

 private:
  int home_ = -1;
  bool entered_ = false;
};

// Changes ASCII letters only, whatever the locale; DNS names compare without regard to their case.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// High byte first, the order of DNS fields: 0x8180 becomes 81 80.
void put16(std::string& out, unsigned v) {
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

}  // namespace

// A socket belongs for good to the namespace in which it was made, so it goes on working there
// after this thread has returned home.
int socket_inside(const NetNs& ns, int domain, int type) {
  ThreadInNamespace inside("/var/run/netns/" + ns.name());
  if (!inside.entered()) return -1;
  return ::socket(domain, type | SOCK_CLOEXEC, 0);
}

// ---- resolver files -------------------------------------------------------------

NsResolverFiles::NsResolverFiles(const NetNs& ns) : dir_("/etc/netns/" + ns.name()) {
  std::filesystem::create_directories(dir_);
  // With one attempt of two seconds, a lookup that nobody answers fails soon instead of holding up
  // the test. Each stream closes at the end of its statement, so the files are complete when the
  // constructor returns.
  std::ofstream(dir_ + "/resolv.conf") << "nameserver " << NS_RESOLVER << "\noptions attempts:1 timeout:2\n";
  std::ofstream(dir_ + "/hosts") << "127.0.0.1 localhost\n::1 localhost\n";
}

NsResolverFiles::~NsResolverFiles() {
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  // The parent stays: another test may be about to put a namespace's files there.
  std::filesystem::remove_all(dir_, ec);
}

// ---- the program ----------------------------------------------------------------

NsTevke::NsTevke(const NetNs& ns, double timeout, int port) : files_(ns), port_(port) {
  char timeout_text[32];
  // %g drops needless zeros: 5.0 becomes "5" and 2.5 stays "2.5".
  std::snprintf(timeout_text, sizeof timeout_text, "%g", timeout);
  // ip netns exec looks for the resolver files when it starts, so they must exist by now; files_
  // is initialized before this body runs. Being declared before process_, it is also destroyed
  // after it.
  process_ = std::make_unique<Process>(std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", ns.name(),
                                                                TEVKE_BINARY, "--lan", "--port", std::to_string(port),
                                                                "--no-browser", "--timeout", timeout_text});
  // The program counts as started once this word shows in its output. If its start message
  // changes, this text must follow, or ok() turns false after 15 seconds.
  ok_ = process_->wait_for_output("çalışıyor", 15s);
}

NsTevke::~NsTevke() {
  if (process_->running()) {
    process_->signal(SIGINT);
    process_->wait(5s);
  }
}

// All standard output comes first, then all standard error, so the order between the two is lost.
std::string NsTevke::output() const { return process_->out() + process_->err(); }

// ---- DNS ------------------------------------------------------------------------

DnsStub::DnsStub(const NetNs& ns, Responder responder) : responder_(std::move(responder)) {
  int fds[2];
  // The pipe exists only to wake the thread out of poll when the stub is destroyed. After any
  // early return here fd_ stays -1, so ok() is false and no thread runs.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  wake_read_ = fds[0];
  wake_write_ = fds[1];
  const int fd = socket_inside(ns, AF_INET, SOCK_DGRAM);
  if (fd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  ::inet_pton(AF_INET, NS_RESOLVER, &addr.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return;
  }
  // Set only after a successful bind, and before the thread starts, since serve() reads it without
  // the lock.
  fd_ = fd;
  thread_ = std::thread([this] { serve(); });
}

DnsStub::~DnsStub() {
  // The order matters: wake the thread, join it, and only then close the descriptors it polls.
  if (wake_write_ >= 0) {
    const char byte = 1;
    [[maybe_unused]] const auto ignored = ::write(wake_write_, &byte, 1);
  }
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  if (wake_read_ >= 0) ::close(wake_read_);
  if (wake_write_ >= 0) ::close(wake_write_);
}

int DnsStub::total_questions() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(asked_.size());
}

int DnsStub::questions(const std::string& name, int qtype) const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (const auto& [asked, type] : asked_)
    if (asked == lower(name) && type == qtype) ++n;
  return n;
}

// Handles one datagram at a time: parse the question, record it, ask the responder, send the
// reply. A slow responder therefore delays the questions behind it.
void DnsStub::serve() {
  unsigned char in[1500];
  while (true) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before the socket, so a stop wins over questions still waiting.
    if (fds[1].revents & POLLIN) return;
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    // A DNS header is 12 bytes long; the question starts right after it.
    if (n < 12) continue;
    // The question: labels, type, class. Anything unusual is dropped unanswered.
    std::size_t at = 12;
    std::string name;
    bool ok = true;
    // Each label is a length byte and that many characters, and a zero ends the name: 1 'a' 4 't'
    // 'e' 's' 't' 0 reads as a.test.
    while (true) {
      if (at >= static_cast<std::size_t>(n)) {
        ok = false;
        break;
      }
      const unsigned len = in[at++];
      if (len == 0) break;
      // Labels have at most 63 bytes. Larger values include compression pointers, which are not
      // followed here.
      if (len > 63 || at + len > static_cast<std::size_t>(n)) {
        ok = false;
        break;
      }
      if (!name.empty()) name.push_back('.');
      name.append(reinterpret_cast<const char*>(in + at), len);
      at += len;
    }
    if (!ok || at + 4 > static_cast<std::size_t>(n)) continue;
    const int qtype = (in[at] << 8) | in[at + 1];
    const std::size_t question_end = at + 4;
    name = lower(name);

    int nth;
    {
      // The count is taken before this question is added, so the first one gets 0. The lock ends
      // with this block, so the responder may itself call questions() or total_questions().
      std::lock_guard lock(mutex_);
      nth = 0;
      for (const auto& [asked, type] : asked_)
        if (asked == name && type == qtype) ++nth;
      asked_.emplace_back(name, qtype);
    }
    const Answer answer = responder_(name, qtype, nth);
    std::vector<IpAddress> records;
    for (const auto& ip : answer.addresses) {
      if ((qtype == A && !ip.v6) || (qtype == AAAA && ip.v6)) records.push_back(ip);
    }
    // A name that exists but has no address of the asked family gets a successful reply with no
    // records; only a missing name gets the error code.
    if (!answer.exists) records.clear();

    std::string out(reinterpret_cast<const char*>(in), 2);  // the id
    // For a missing name this gives 0x8183, whose low four bits hold 3, NXDOMAIN.
    put16(out, 0x8180u | (answer.exists ? 0u : 3u));        // response, recursion, rcode
    put16(out, 1);
    put16(out, static_cast<unsigned>(records.size()));
    put16(out, 0);
    put16(out, 0);
    // Copies the question as it came, in its original letter case. Anything after it in the
    // request is left out, which fits the zero counts above.
    out.append(reinterpret_cast<const char*>(in + 12), question_end - 12);
    for (const auto& ip : records) {
      // The two top bits mark a pointer and the rest is an offset: 0xC000 + 12, where the copied
      // question begins.
      put16(out, 0xC00C);  // the name of the question
      put16(out, static_cast<unsigned>(qtype));
      put16(out, 1);  // IN
      put16(out, 0);  // TTL 0: nothing may be cached
      put16(out, 0);
      put16(out, ip.v6 ? 16 : 4);
      out.append(reinterpret_cast<const char*>(ip.bytes.data()), ip.v6 ? 16 : 4);
    }
    ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
  }
}

}  // namespace tevke::test
