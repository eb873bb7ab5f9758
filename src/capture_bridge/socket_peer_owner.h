// Who is on the other end of a local TCP connection: the user id that owns the peer's socket,
// as the kernel recorded it when that socket was made. A loopback server uses it to serve only
// its own user's programs, since any local user can connect to a loopback port.
//
// Threads: any; each call makes its own query and keeps nothing.
#pragma once

#include <sys/types.h>

#include "core/result.h"

namespace halvo {

// The owner of the socket at the far end of the connected TCP socket `fd` (IPv4 or IPv6; both
// ends on this machine, in this network namespace). Asks the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG) for that exact connection, and reads /proc/net/tcp or tcp6 instead when
// they cannot be asked. `fd` stays the caller's; nothing is read from it.
// Errors: "not a TCP connection"; the system's text when `fd` is no socket or not connected;
// "peer socket already closed" once no process holds the peer's socket any more (its owner is no
// longer recorded, and a closed connection reports uid 0); "peer socket not found" (another
// machine, another namespace, or gone); "socket diagnostics failed ({why}), then /proc/net: ..."
// when neither source could tell. A caller deciding access refuses on any error.
Result<uid_t> socket_peer_owner(int fd);

// The two sources on their own, for tests and for telling which one failed.
Result<uid_t> socket_peer_owner_by_sock_diag(int fd);
Result<uid_t> socket_peer_owner_by_proc_net(int fd);

}  // namespace halvo
