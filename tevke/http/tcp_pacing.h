// Pacing of what a TCP connection sends, and turning it off where it buys nothing.
//
// Some congestion controls (BBR, the default on many systems) space the packets they
// send with a timer, at the rate they estimate the path can take. A connection that
// never leaves this machine has no path to spare: there the timers only cost an
// interrupt every few packets and, relaying a file, about half the throughput.
#pragma once

#include "tevke/http/socket_wait.h"

#include <string>

namespace tevke::http {

// Lets connected TCP socket `socket` send without pacing: it takes Reno's congestion
// control, which the system lets every process choose and which spaces nothing. False
// where the system has no such choice or refused it; the connection then goes on as it
// was. Meant for connections whose peer is on this machine.
bool send_unpaced(NativeSocket socket);

// The name of the congestion control that governs what `socket` sends; empty where the
// system does not tell.
std::string congestion_control(NativeSocket socket);

}  // namespace tevke::http
