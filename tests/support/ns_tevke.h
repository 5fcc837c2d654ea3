// The real `tevke` program run inside a test namespace, with the namespace's own
// resolver configuration, and a tiny DNS responder that answers inside it. Together they
// let tests resolve names without ever reaching a resolver outside the namespaces the
// test made: the namespace's resolv.conf names a loopback address of the namespace,
// where either nothing answers (every lookup fails) or a DnsStub does.
#pragma once

#include "netns.h"
#include "process.h"

#include "tevke/common/ip.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tevke::test {

// The loopback address of a namespace that its resolv.conf names.
inline constexpr const char* NS_RESOLVER = "127.0.0.53";

// Makes a socket inside `ns` (by entering its network namespace on this thread for the
// call only); -1 on failure. The caller owns the descriptor.
int socket_inside(const NetNs& ns, int domain, int type);

// /etc/netns/<name>/resolv.conf (naming NS_RESOLVER, one quick attempt) and hosts (only
// localhost), which `ip netns exec` puts in place of the machine's own; removed again by
// the destructor.
class NsResolverFiles {
 public:
  explicit NsResolverFiles(const NetNs& ns);
  ~NsResolverFiles();
  NsResolverFiles(const NsResolverFiles&) = delete;
  NsResolverFiles& operator=(const NsResolverFiles&) = delete;

 private:
  std::string dir_;
};

// `tevke --lan --port PORT --no-browser --timeout T` run with `ip netns exec`; stopped
// with an interrupt by the destructor. Check ok() before use.
class NsTevke {
 public:
  NsTevke(const NetNs& ns, double timeout, int port = 8765);
  ~NsTevke();
  NsTevke(const NsTevke&) = delete;
  NsTevke& operator=(const NsTevke&) = delete;

  bool ok() const { return ok_; }
  int port() const { return port_; }
  // The program's output so far (for failure messages).
  std::string output() const;

 private:
  NsResolverFiles files_;
  std::unique_ptr<Process> process_;
  int port_;
  bool ok_ = false;
};

// A DNS responder on NS_RESOLVER port 53 (UDP) inside a namespace, served by a thread of
// the test process. Thread-safe accessors; stops in its destructor.
class DnsStub {
 public:
  struct Answer {
    bool exists = true;                // false: NXDOMAIN
    std::vector<IpAddress> addresses;  // those of the asked family are sent
  };
  // `nth` counts earlier questions of the same name and type (0 for the first).
  using Responder = std::function<Answer(const std::string& name, int qtype, int nth)>;
  static constexpr int A = 1;
  static constexpr int AAAA = 28;

  DnsStub(const NetNs& ns, Responder responder);
  ~DnsStub();
  DnsStub(const DnsStub&) = delete;
  DnsStub& operator=(const DnsStub&) = delete;

  bool ok() const { return fd_ >= 0; }
  // How many questions of this name (lower case) and type arrived.
  int questions(const std::string& name, int qtype) const;
  // How many questions arrived in all.
  int total_questions() const;

 private:
  void serve();

  Responder responder_;
  int fd_ = -1;
  int wake_read_ = -1, wake_write_ = -1;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, int>> asked_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace tevke::test
