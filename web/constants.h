// Fixed values of the HTTP server and the integrity digest, each with the
// reason it has the value it has. Those of the scan protocol on top of it
// are in web/scan_constants.h.
#ifndef KX_WEB_CONSTANTS_H_
#define KX_WEB_CONSTANTS_H_

#include <cstddef>
#include <cstdint>

namespace kx::web {

// Identity text of the scan service's connections, mixed into the
// "/integrity-local" digest. Its clients hold the same 7 characters; never
// empty.
inline constexpr char kScanServiceIdentity[] = "KXFSSvc";

// Replaces the machine value when reading it fails with an error, so the
// digest stays defined. Clients use the same 17 characters.
inline constexpr char kMachineIdentityFallback[] = "KXScannerFallback";

// Where the listener binds unless [service] bind says otherwise. Loopback:
// the service answers questions about local files, which nobody else on the
// network has any business asking.
inline constexpr char kDefaultBindAddress[] = "127.0.0.1";

// File name of the listener's log below the program folder.
inline constexpr char kLogFileName[] = "KXUpdate.log";

// The listener's loop passes at least this often (Idle, and a connection
// thread started when none is free and an earlier start failed).
inline constexpr int kAcceptPollMs = 100;

// A connection thread whose accept failed for want of descriptors or memory
// waits this long before it tries again (the connection stays pending and
// would wake it again at once).
inline constexpr int kAcceptRetryMs = 10;

// SO_LINGER of the listening socket (accepted sockets inherit it): a close
// waits this long for the reply to leave.
inline constexpr int kLingerMs = 10000;

// Send and receive time-outs of an accepted connection. The send time-out
// bounds each send of a reply as a whole (a "/log" page of up to a
// megabyte, a batch's gathered records), which a reading client takes in
// milliseconds over loopback; a client that has not taken it by then is
// reset.
inline constexpr int kConnectionSocketTimeoutMs = 5000;

// Deadline for a whole request (request line, header lines and body), from
// the moment its connection is accepted; a connection that has not sent all
// of it by then is closed without reply. Clients of this service send a
// request in one write over loopback and finish within milliseconds; the
// deadline is for people typing a request by hand and for stalled clients.
// It is the two minutes the server always gave a request line, now for the
// whole request, so that a client dripping one header line at a time can no
// longer hold a connection for hours. Connections still reading their
// request give way to fresh ones when every slot is taken, so a long
// deadline never locks a client out.
inline constexpr int kRequestDeadlineMs = 120000;

// A reply that its client has not taken this long after its send began
// may be closed to make room for a fresh client when every place is taken
// (a client that reads takes one in microseconds over loopback; one that
// does not would otherwise hold its place for the send time-out).
inline constexpr int64_t kHandOverGraceMs = 100;

// Wait for the socket to become writable before each reply header line; a
// line that cannot be written in time is skipped.
inline constexpr int kHeaderWriteWaitMs = 1000;
// Status line and header lines up to this size go out in one send with the
// body after one writability wait: a writable socket has at least this much
// room (the smallest send buffer Linux gives a TCP socket is 4 KiB), so no
// line can then be held up.
inline constexpr size_t kSingleSendHeaderBytes = 2048;
// A body up to this size is copied behind the header lines into that one
// send; a larger one ("/log" can be a megabyte) is sent from where it lies,
// so that a reply is never held twice.
inline constexpr size_t kSingleSendBodyBytes = 64 * 1024;

// Caps on what one client can make the server hold. The request format has
// no limit of its own, so without them a single client could exhaust memory
// or threads and take the service down. A request that exceeds one is
// closed without reply, like a malformed one.
//
// Longest request or header line, without its CR LF. Real request lines are
// a path and a query of well under a kilobyte; 64 KiB leaves ample room for
// long file paths.
inline constexpr size_t kMaxLineLength = 64 * 1024;
// Most header lines in one request; clients send a handful.
inline constexpr size_t kMaxHeaderLines = 100;
// Most bytes of all header lines of one request together, without their
// CR LF (the request line has its own cap above). Clients send a few short
// lines; one line at kMaxLineLength still fits. Without it a request could
// hold kMaxHeaderLines lines at the line cap, 6.4 MB, per connection.
inline constexpr size_t kMaxHeaderBytes = 64 * 1024;
// Largest request body read into memory. Handlers take their parameters from
// the URI, so bodies are ignored and never need to be large.
inline constexpr int64_t kMaxContentLength = 1024 * 1024;
// Room made for a body before it arrives; the rest grows with what does, so
// a length announced and never sent does not cost its full size. A prompt
// client's body arrives in pieces of about this size.
inline constexpr size_t kBodyReserveBytes = 16 * 1024;

// Streamed request bodies (BodyMode::Streamed), which the handler reads as
// they arrive and bounds with a limit of its own.
//
// Longest wait for the next piece of a streamed body. Such a body may take
// minutes in all (a large file, or a client reading from a pipe), so the
// request deadline cannot bound it; a client that sends nothing for this
// long has stalled, and its connection is answered (or closed) instead of
// being held. A minute covers a producer that pauses on a slow disk.
inline constexpr int kBodyWaitMs = 60000;
// Least bytes of a streamed body in each kBodyWaitMs (the rest of its
// announced length when less): a client that sends a byte now and then
// never waits out kBodyWaitMs, and without a least rate would hold its
// connection and thread for ever. A kilobyte a minute is some twenty paths
// of a batch or a trickle no upload is slower than; a client below it has
// stalled.
inline constexpr int64_t kBodyMinBytes = 1024;
// Most bytes one read of a streamed body takes from the socket: large
// enough that a fast client's gigabyte costs few system calls, small enough
// to be nothing beside the body's own limit.
inline constexpr size_t kBodyPieceBytes = 256 * 1024;
// After a reply to a streamed body that was not read to its end (refused,
// or sent beyond its length), the server reads and drops what the client
// still sends for at most this long before closing: closing with unread
// bytes would reset the connection, and a reset can destroy the reply
// before the client has read it. Two seconds let a client that watches for
// the reply while it sends see it and stop.
inline constexpr int kDrainMs = 2000;

// Connection threads running at once unless [service] max_connections says
// otherwise: every thread holds a stack, and clients of a local service
// open a few connections at a time. When all are taken, the connection that
// has waited longest for its request is closed without reply to make room
// for a new one; when every one is answering a request, the new connection
// is closed at once, as when no thread can be made.
inline constexpr int kDefaultMaxConnections = 512;

// Connection threads kept waiting for the next connection once they have
// served theirs. Starting a thread cost more than a short scan's own work in
// the profile; 16 covers the few clients that scan at once, and each costs
// only its stack's touched pages.
inline constexpr size_t kIdleConnectionThreads = 16;

// What "/log" keeps: the newest lines, as many as fit both caps below; the
// oldest are dropped first. Enough for a long look back without growing for
// the life of the process.
//
// Most lines.
inline constexpr size_t kMaxLogLines = 10000;
// Most bytes of all lines together, counting each line's CR LF: the size of
// the "/log" page. 10,000 ordinary lines (a detection with its path, about
// 100 bytes) come close to it; lines that quote long client-sent names fill
// it with fewer. Each fetch of the page holds a copy of it while it is sent,
// so this also bounds what a fetch costs.
inline constexpr size_t kMaxLogBytes = 1024 * 1024;
// Longest line, time stamp included, without CR LF. A longer one keeps its
// beginning and ends in "... [N bytes cut]", N the bytes left out, within
// this length; it is never split into two lines. Room for the paths clients
// ordinarily send (Windows paths stay within 260 characters) and a rule's
// names, while a client can send names of up to a request line's 64 KiB.
inline constexpr size_t kMaxLogLineBytes = 4096;
// Lines are kept in blocks of this size, written once and shared with the
// readers of the page, which copy them without holding the lock. At least a
// longest line, so that a line never spans two blocks; big enough that the
// page is a few blocks, small enough that the half-dropped oldest block
// wastes little.
inline constexpr size_t kLogBlockBytes = 64 * 1024;

// The Server header line of every reply with headers.
inline constexpr char kServerHeaderLine[] = "Server: Vornak QMK 2.0";

// Mode of the local socket file: any local user may connect, since each
// connection is answered only about what its own user may open (or what it
// passes open). Its folder's mode can narrow that.
inline constexpr unsigned kLocalSocketMode = 0666;

// Log texts.
inline constexpr char kListeningMessage[] = "Listening on port %s...";
inline constexpr char kPortInUseMessage[] = "Error binding to interface: Port already in use!";
inline constexpr char kBindErrorMessage[] = "Error binding to interface: %s!";
inline constexpr char kListenErrorMessage[] = "Error listening on interface: %s!";
// An exception escaped the listener thread; the process then ends.
inline constexpr char kListenerFailedMessage[] =
    "Listener failed: %s; the service ends so that its supervisor can restart it";
inline constexpr char kRequestFailedMessage[] = "Processing request %s failed (reason: %s)";

}  // namespace kx::web

#endif  // KX_WEB_CONSTANTS_H_
