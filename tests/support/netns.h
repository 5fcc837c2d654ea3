// Network namespaces that a test makes for itself: a namespace joined to this one by a
// veth pair with private addresses chosen per process, so that a client inside it
// reaches servers here from a non-loopback address. Nothing leaves the pair.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tevke::test {

// Runs `fn` on a thread that has entered the network namespace `name` (the sockets it
// makes live there); returns what it returned (none when the namespace could not be
// entered or `fn` threw). A thread rather than a forked child: a child of this process
// full of threads could wait for ever on a lock another thread held at the fork.
std::optional<std::string> run_in_namespace(const std::string& name, const std::function<std::string()>& fn);

class NetNs {
 public:
  // Creates the namespace and the pair; check ok() (false where namespaces cannot be
  // made, with the reason in error()).
  NetNs();
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }
  // This side's address on the pair, and the namespace's.
  const std::string& host_address() const { return host_ip_; }
  const std::string& inside_address() const { return inside_ip_; }

  // Runs `fn` on a thread that has entered the namespace (the sockets it makes live
  // there); returns what it returned (none when the namespace could not be entered or
  // `fn` threw).
  std::optional<std::string> run(const std::function<std::string()>& fn) const;
  // Runs a shell command inside the namespace; returns its exit status.
  int exec(const std::string& command) const;

 private:
  bool ok_ = false;
  std::string error_, name_, host_if_, host_ip_, inside_ip_;
};

// Runs a command line through /bin/sh; returns the exit status.
int shell(const std::string& command);

}  // namespace tevke::test
