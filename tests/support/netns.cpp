// Network namespaces that a test makes for itself.
#include "netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace tevke::test {

// std::system returns a wait status, not the exit code: a command that exits with 2 gives 512 on
// Linux, from which WEXITSTATUS takes 2. A shell killed by a signal or never started gives -1.
int shell(const std::string& command) {
  const int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

NetNs::NetNs() {
  static std::atomic<int> counter{0};
  const int n = counter++;
  const int pid = static_cast<int>(::getpid());
  name_ = "tvk" + std::to_string(pid) + "n" + std::to_string(n);
  // Linux allows 15 characters in an interface name. Five digits of the process id at most leave
  // room for the counter: process 1234567 with counter 0 gives tvh34567x0.
  host_if_ = "tvh" + std::to_string(pid % 100000) + "x" + std::to_string(n);
  const std::string inside_if = "tvi" + std::to_string(pid % 100000) + "x" + std::to_string(n);
  // A /30 per namespace, unique per process and counter.
  const int a = 100 + (n % 100), b = (pid >> 6) & 255, c = (pid & 63) * 4;
  const std::string net = "10." + std::to_string(a) + "." + std::to_string(b) + ".";
  host_ip_ = net + std::to_string(c + 1);
  inside_ip_ = net + std::to_string(c + 2);
  if (::geteuid() != 0) {
    error_ = "network namespaces need root";
    return;
  }
  const std::string q = " >/dev/null 2>&1";
  // The first failure stops the chain. The inside address is set only after the move, because an
  // interface loses its addresses when it changes namespace.
  const bool made = shell("ip netns add " + name_ + q) == 0 &&
                    shell("ip link add " + host_if_ + " type veth peer name " + inside_if + q) == 0 &&
                    shell("ip link set " + inside_if + " netns " + name_ + q) == 0 &&
                    shell("ip addr add " + host_ip_ + "/30 dev " + host_if_ + q) == 0 &&
                    shell("ip link set " + host_if_ + " up" + q) == 0 &&
                    shell("ip netns exec " + name_ + " ip addr add " + inside_ip_ + "/30 dev " + inside_if + q) == 0 &&
                    shell("ip netns exec " + name_ + " ip link set " + inside_if + " up" + q) == 0 &&
                    shell("ip netns exec " + name_ + " ip link set lo up" + q) == 0;
  if (!made) {
    error_ = "could not create network namespace " + name_;
    return;
  }
  ok_ = true;
}

// Also runs after a constructor that gave up halfway, so failures are ignored. Deleting one end of
// a veth pair removes the other.
NetNs::~NetNs() {
  shell("ip link del " + host_if_ + " >/dev/null 2>&1");
  shell("ip netns del " + name_ + " >/dev/null 2>&1");
}

std::optional<std::string> run_in_namespace(const std::string& name, const std::function<std::string()>& fn) {
  std::optional<std::string> out;
  // setns changes the calling thread only, so the caller stays in its own namespace. The join
  // makes out readable without a lock.
  std::thread visitor([&] {
    const int ns = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) return;
    const bool joined = ::setns(ns, CLONE_NEWNET) == 0;
    ::close(ns);
    if (!joined) return;
    // An exception leaving a thread function would end the whole test program.
    try {
      out = fn();
    } catch (...) {
      out.reset();
    }
  });
  visitor.join();
  return out;
}

std::optional<std::string> NetNs::run(const std::function<std::string()>& fn) const {
  return run_in_namespace(name_, fn);
}

// The outer shell splits the line first, so a part after && or ; would run outside the namespace.
int NetNs::exec(const std::string& command) const { return shell("ip netns exec " + name_ + " " + command); }

}  // namespace tevke::test
