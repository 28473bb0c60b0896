#pragma once

// Which failed sends of an echo request are tried again. An ICMP error about an earlier request
// leaves an error pending on the socket, which fails the next send: that failure is not the
// request's own. Our host's own refusals (a firewall's EPERM, ENOBUFS and the like) are: tried
// again, a request it dropped would be hidden.
namespace platform {

// err: the send's errno; v6: an ICMPv6 socket; errorQueued: an error waits in the socket's
// error queue (ICMPv6's "administratively prohibited" is EACCES, which our own host's refusals
// also give: that one only with its copy queued beside it). A full send buffer sent nothing and
// is tried again too.
bool SendWorthRetry(int err, bool v6, bool errorQueued);

}  // namespace platform
