// LAN address discovery: the ordering rules as tables, and the real sources (interface
// list, LAN address, host name) inside network namespaces that the test builds.
#include "tevke/pairing/lan_addresses.h"

#include "tevke/common/ip.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

using namespace tevke::pairing;

namespace {

using List = std::vector<std::string>;

// Checks which of a machine's addresses get into the pairing list, and in what order. The rules
// are tested first on made-up inputs. The real lookups then run in a forked child inside a network
// namespace built with ip commands, and their results come back through a pipe as lines of text. A
// namespace must have been created before interfaces are added or code is run in it, so those
// tests ask ok() first and skip otherwise. This helper silences a shell command and returns the
// status of std::system, where 0 means success.
int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Ends every item with a line feed, so an empty list becomes "" and split_lines gives back the
// same list. Items must not contain line feeds themselves.
std::string join(const List& items) {
  std::string out;
  for (const auto& s : items) out += s + "\n";
  return out;
}

// getline reports no extra empty line after the last line feed: "a\nb\n" gives two items and ""
// gives none.
List split_lines(const std::string& text) {
  List out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A network namespace of this test, removed again at the end. The machine's host name
// and name resolution are replaced inside the child processes that run in it (their own
// UTS and mount namespaces), so that the host-name source is under the test's control.
class TestNamespace {
 public:
  // The process id and the tag keep apart test processes running at once and the namespaces within
  // one process.
  TestNamespace(const std::string& tag, const std::string& hostname, const std::string& hosts)
      : name_("tvkpair" + std::to_string(::getpid()) + tag), hostname_(hostname) {
    dir_ = std::filesystem::temp_directory_path() / name_;
    std::filesystem::create_directories(dir_);
    // The temporary stream is closed at the end of the statement, so the content is written out
    // before any child mounts the file.
    std::ofstream(dir_ / "hosts") << hosts;
    // Restricts host lookups to the hosts file, so no DNS server can add addresses.
    std::ofstream(dir_ / "nsswitch.conf") << "hosts: files\n";
    // Clears a leftover of the same name, which would make the add below fail. Usually there is
    // none, so the result is ignored.
    sh("ip netns del " + name_);
    ok_ = sh("ip netns add " + name_) == 0;
  }
  ~TestNamespace() {
    sh("ip netns del " + name_);
    // The overload with an error code is used because a destructor must not throw.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  bool ok() const { return ok_; }
  // Runs an `ip` command inside the namespace ("link add ...").
  bool ip(const std::string& args) const { return sh("ip -n " + name_ + " " + args) == 0; }

  // Runs `fn` in a child inside the namespace and gives what it returned; a failure of
  // the child's preparation gives a text beginning with "!".
  std::string run(const std::function<std::string()>& fn) const {
    // The pipe is the only way back: the child works on a copy of the memory, so changes fn makes
    // to captured variables are lost to the parent.
    int fds[2];
    if (::pipe(fds) != 0) return "!pipe";
    // Joining namespaces and changing the host name happen in the child alone, so the test process
    // keeps its own network.
    const pid_t pid = ::fork();
    // The child has to end in _exit. If it returned, it would carry on the test as a second
    // process, and its copy of the destructor would delete the namespace.
    if (pid == 0) {
      ::close(fds[0]);
      std::string out = enter() ? fn() : std::string("!could not enter the namespace");
      const char* p = out.data();
      std::size_t left = out.size();
      // A write may take only part of the data, so the loop moves on by what was accepted.
      while (left > 0) {
        const ssize_t n = ::write(fds[1], p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    // The parent has closed its own write end by now; otherwise read would never see the end of
    // the data. Reading comes before waitpid, because a child with more output than the pipe holds
    // would block while the parent waits for it.
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
  }

 private:
  // For the child only, since each step changes the calling process. Any step that fails ends the
  // sequence with false.
  bool enter() const {
    const int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY);
    // CLONE_NEWNET makes setns refuse a descriptor that is not a network namespace.
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return false;
    ::close(fd);
    // Must come before the mounts and the host name below, which would otherwise change the whole
    // machine.
    if (::unshare(CLONE_NEWNS | CLONE_NEWUTS) != 0) return false;
    // A new mount namespace can still share mount events with the old one. Making all mounts
    // private keeps the bind mounts below from spreading back.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    // Lays the test's file over /etc/hosts as this child sees it; the real file is not touched.
    if (::mount((dir_ / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return false;
    if (::mount((dir_ / "nsswitch.conf").c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0) return false;
    return ::sethostname(hostname_.data(), hostname_.size()) == 0;
  }

  // name_ serves both as the name of the namespace and as that of the temporary directory.
  std::string name_, hostname_;
  std::filesystem::path dir_;
  // Stays false until the namespace has really been added.
  bool ok_ = false;
};

}  // namespace

TEST(VirtualInterfaces, NamesAreSkippedByPrefixInAnyCase) {
  // Pins the number of prefixes, so adding or removing one has to be matched here.
  EXPECT_EQ(VIRTUAL_IFACES.size(), 13u);
  // Matching is by prefix: "local0" is skipped because it starts with "lo", while "bridge0" stays
  // because the prefix for bridges includes the dash of "br-1a2b".
  const std::pair<const char*, bool> cases[] = {
      {"docker0", true}, {"Docker0", true},  {"br-1a2b", true},  {"veth12", true},
      {"virbr0", true},  {"vmnet8", true},   {"vboxnet0", true}, {"tun0", true},
      {"tap3", true},    {"wg0", true},      {"zt7", true},      {"tailscale0", true},
      {"utun2", true},   {"lo", true},       {"LO", true},       {"local0", true},
      {"wlan0", false},  {"eth0", false},    {"enp3s0", false},  {"wlp2s0", false},
      {"bridge0", false}, {"", false},
  };
  for (const auto& [name, skipped] : cases) EXPECT_EQ(is_virtual_interface(name), skipped) << name;
}

// Works on made-up inputs only. Candidates are taken in the order fixed, LAN address, interfaces,
// resolved host name; unsuitable ones are dropped and repeats keep their first place.
TEST(PairAddressOrder, SourcesInOrderOfPreference) {
  using Ifaces = std::vector<InterfaceEntry>;
  // docker0 and tun0 have private addresses, so only their names can rule them out.
  const Ifaces machine = {{"lo", "127.0.0.1"},
                          {"wlan0", "192.168.1.20"},
                          {"docker0", "172.17.0.1"},
                          {"tun0", "10.8.0.2"}};
  struct Case {
    const char* what;
    std::optional<std::string> fixed;
    std::optional<std::string> lan;
    Ifaces interfaces;
    List resolved;
    List want;
  };
  const Case cases[] = {
      {"only wlan0 counts among the interfaces", std::nullopt, std::nullopt, machine, {}, {"192.168.1.20"}},
      {"a private fixed address comes first", "192.168.1.30", "192.168.1.20", machine, {},
       {"192.168.1.30", "192.168.1.20"}},
      {"fixed equal to the LAN address is listed once", "192.168.1.20", "192.168.1.20", machine, {},
       {"192.168.1.20"}},
      {"a public fixed address is ignored", "8.8.8.8", "192.168.1.20", machine, {}, {"192.168.1.20"}},
      {"an empty fixed address is none", "", "192.168.1.20", machine, {}, {"192.168.1.20"}},
      {"a fixed name is ignored", "tv.lan", "192.168.1.20", machine, {}, {"192.168.1.20"}},
      {"fixed found again later stays in front", "10.1.1.1", "192.168.1.20",
       {{"eth0", "10.1.1.1"}}, {"10.1.1.1"}, {"10.1.1.1", "192.168.1.20"}},
      {"link-local counts, shared and public space never", std::nullopt, "100.64.1.1",
       {{"eth0", "169.254.10.5"}, {"eth1", "100.64.0.9"}, {"eth2", "203.0.113.7"}}, {"8.8.8.8"},
       {"169.254.10.5"}},
      {"a public LAN address adds nothing", std::nullopt, "192.0.2.2", {{"eth0", "192.0.2.2"}}, {}, {}},
      {"first finding decides the position", std::nullopt, "10.0.0.7",
       {{"eth0", "192.168.5.5"}, {"eth1", "10.0.0.7"}}, {"172.20.0.3", "192.168.5.5", "10.0.0.7"},
       {"10.0.0.7", "192.168.5.5", "172.20.0.3"}},
      {"a host name on 127.0.1.1 adds nothing", std::nullopt, std::nullopt, {}, {"127.0.1.1"}, {}},
      {"no network at all", std::nullopt, std::nullopt, {{"lo", "127.0.0.1"}}, {}, {}},
      {"leading zeros are no address", std::nullopt, "192.168.001.2", {}, {}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(merge_pair_addresses(c.fixed, c.lan, c.interfaces, c.resolved), c.want) << c.what;
}

// The real sources inside a namespace shaped like a laptop with a container bridge, a VPN
// and an oddly named loopback-like interface.
TEST(PairAddressesInNamespace, OnlyTheRightAddressesInTheRightOrder) {
  TestNamespace ns("a", "tvk-pair-test",
                   "127.0.0.1 localhost\n"
                   "127.0.1.1 tvk-pair-test\n"
                   "192.168.1.20 tvk-pair-test\n"
                   "172.31.5.5 tvk-pair-test\n");
  if (!ns.ok()) GTEST_SKIP() << "network namespaces cannot be made here (ip netns add failed)";
  struct Iface {
    const char* name;
    std::vector<const char*> addrs;
  };
  // "Docker0" and "LO" test the skipping in any case; Linux treats LO and lo as different
  // interfaces, so both can exist. eth1 mixes a private address with a shared and a public one.
  const Iface ifaces[] = {
      {"wlan0", {"192.168.1.20/24", "169.254.10.5/16"}},
      {"Docker0", {"172.17.0.1/16"}},
      {"tun0", {"10.8.0.2/24"}},
      {"LO", {"10.9.9.9/24"}},
      {"eth1", {"10.20.30.40/24", "100.64.1.1/10", "203.0.113.7/24"}},
  };
  ASSERT_TRUE(ns.ip("link set lo up"));
  int peer = 0;
  for (const auto& f : ifaces) {
    // Each veth interface needs a partner with a name of its own. The partners get no IPv4 address
    // and so do not show up in the listing below.
    const std::string p = "vpeer" + std::to_string(peer++);
    ASSERT_TRUE(ns.ip(std::string("link add ") + f.name + " type veth peer name " + p)) << f.name;
    for (const char* a : f.addrs) ASSERT_TRUE(ns.ip(std::string("addr add ") + a + " dev " + f.name));
    ASSERT_TRUE(ns.ip(std::string("link set ") + f.name + " up"));
    ASSERT_TRUE(ns.ip("link set " + p + " up"));
  }
  // The LAN address: the system's choice for 10.255.255.255, here through wlan0.
  ASSERT_TRUE(ns.ip("route add 10.0.0.0/8 dev wlan0"));

  // Lists the interfaces unfiltered, with one entry per address, to show that the later filtering
  // has something to remove.
  const std::string listed = ns.run([] {
    std::string out;
    for (const auto& [name, addr] : linux_interfaces()) out += name + " " + addr + "\n";
    return out;
  });
  // The parentheses around List keep the commas inside the braces from splitting the macro's
  // arguments.
  EXPECT_EQ(split_lines(listed), (List{"lo 127.0.0.1", "wlan0 192.168.1.20", "wlan0 169.254.10.5",
                                       "Docker0 172.17.0.1", "tun0 10.8.0.2", "LO 10.9.9.9",
                                       "eth1 10.20.30.40", "eth1 100.64.1.1", "eth1 203.0.113.7"}));

  const List base = {"192.168.1.20", "169.254.10.5", "10.20.30.40", "172.31.5.5"};
  struct Case {
    std::optional<std::string> fixed;
    List want;
  };
  const Case cases[] = {
      {std::nullopt, base},
      {"", base},
      {"8.8.8.8", base},
      {"192.168.1.20", base},
      {"192.168.1.30", {"192.168.1.30", "192.168.1.20", "169.254.10.5", "10.20.30.40", "172.31.5.5"}},
      {"10.20.30.40", {"10.20.30.40", "192.168.1.20", "169.254.10.5", "172.31.5.5"}},
  };
  for (const auto& c : cases) {
    // Every case gets a fresh child, which reads c from its copy of the memory.
    const std::string got = ns.run([&] { return join(pair_addresses(c.fixed)); });
    EXPECT_EQ(split_lines(got), c.want) << "fixed " << c.fixed.value_or("(none)");
  }
}

TEST(PairAddressesInNamespace, OnlyLoopbackGivesNothing) {
  // With only lo there is no route to a LAN, and the host name leads to loopback addresses, so
  // every source comes up empty.
  TestNamespace ns("b", "tvk-pair-lonely", "127.0.0.1 localhost\n127.0.1.1 tvk-pair-lonely\n");
  if (!ns.ok()) GTEST_SKIP() << "network namespaces cannot be made here (ip netns add failed)";
  ASSERT_TRUE(ns.ip("link set lo up"));
  const std::string listed = ns.run([] {
    std::string out;
    for (const auto& [name, addr] : linux_interfaces()) out += name + " " + addr + "\n";
    return out;
  });
  EXPECT_EQ(split_lines(listed), (List{"lo 127.0.0.1"}));
  // An empty list joins to "". A child that could not enter the namespace gives a text starting
  // with "!", so it does not pass for an empty list.
  EXPECT_EQ(ns.run([] { return join(pair_addresses(std::nullopt)); }), "");
  EXPECT_EQ(ns.run([] { return join(pair_addresses(std::string("8.8.8.8"))); }), "");
  // A private fixed address is the one thing listed.
  EXPECT_EQ(ns.run([] { return join(pair_addresses(std::string("192.168.1.30"))); }), "192.168.1.30\n");
}

TEST(PairAddresses, TheMachineItselfNeverFails) {
  // Whatever this machine's network is, the list holds only private IPv4 addresses, once each.
  const List got = pair_addresses(std::nullopt);
  // A machine without a network gives an empty list, which passes both checks.
  for (const auto& a : got) EXPECT_TRUE(tevke::is_private_v4(a)) << a;
  // Compares each pair once, so repeats are found even when they are not neighbours.
  for (std::size_t i = 0; i < got.size(); ++i)
    for (std::size_t j = i + 1; j < got.size(); ++j) EXPECT_NE(got[i], got[j]);
}
