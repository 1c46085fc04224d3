// SPDX-License-Identifier: MIT
// xpon_igmpd: the module stand-in as a service.  One module state for every
// process of the machine, reached through the forwarding shim
// (libxpon_igmp_service.so) as the kernel's module would be reached through
// its ioctl, and a control side for the shell: joins and leaves of
// simulated clients, counters, the ONU type, a dump of the whole state.
//
//   xpon_igmpd [-s SOCKET] serve [--state FILE] [--detach] [--ready-fd N] [--exit-with-fd N] [-v]
//   xpon_igmpd [-s SOCKET] join|leave --port P --vlan V --group G [--source S] --client C
//   xpon_igmpd [-s SOCKET] counter --port P NAME VALUE
//   xpon_igmpd [-s SOCKET] onu-type TYPE
//   xpon_igmpd [-s SOCKET] dump | stats
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "../host/host.h"
#include "address.h"
#include "state_file.h"
#include "wire.h"

namespace {

namespace wire = standin::wire;
using json = nlohmann::ordered_json;

// Runs a single-threaded poll loop that answers framed requests against one in-memory igmp_model,
// and, in the same binary, a client that sends such frames and prints the results. main parses the
// command line and goes either to serve(), which sets up signals, loads the state, listens and
// enters server::run(), or to a control call over a fresh connection. On the service side a frame
// goes through serve_client() to answer(), which checks it, applies it to the model, calls
// persist() and builds the reply. Errors travel as negative errno values in the reply's rc.
constexpr const char* program = "xpon_igmpd";
constexpr const char* version_text = "xpon_igmpd 1.0.0";

// Set by the -v flag of serve while main parses the command line, and read while the service runs.
// Joins, leaves and bad frames are logged whatever its value.
bool verbose = false;

// Declared apart from its definition so that the format attribute can be attached: the compiler
// then checks the arguments of a call against its format string.
void log_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char* fmt, ...)
{
    // vsnprintf cuts a message at 511 characters plus the terminator, so a long path or reason
    // shortens the line but cannot overrun the buffer.
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    fprintf(stderr, "%s: %s\n", program, text);
    fflush(stderr);
}

// ---- addresses ------------------------------------------------------------

std::string address_text(const uint8_t a[16])
{
    // The buffer lives on the stack; the returned string holds its own copy of the text, so
    // several calls can appear in one log_line without sharing storage.
    char buf[xpon::address_text_size];
    return xpon::address_text(a, buf);
}

bool parse_address(const std::string& text, uint8_t out[16]) { return xpon::parse_address(text.c_str(), out); }

// ---- the server -----------------------------------------------------------

int signal_pipe[2] = {-1, -1};

// A handler may call just async-signal-safe functions, so this one writes the signal number into a
// pipe and leaves the real work to run(), whose poll wakes up on the other end. SIGTERM (15) and
// SIGINT (2) both fit in the one byte.
void on_signal(int sig)
{
    // write can change errno, and the interrupted code may be about to read it, so the old value
    // is put back before returning.
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    (void)!write(signal_pipe[1], &b, 1);
    errno = saved;
}

// Blocks copied between the frames and the model, each with the size that
// the command's table entry gives.
struct frame_env {
    // Points into the request frame on the stack of serve_client(), so a frame_env must not
    // outlive the answer() call that fills it in.
    const unsigned char* in;
    size_t in_len;
    unsigned char* out;
    // Room left in the reply frame after its wire::reply header; frame_copy_out refuses a larger
    // block.
    size_t out_cap;
    // Stays 0 unless frame_copy_out runs; answer() takes it as the payload size of the reply.
    size_t out_len;
};

// Stands in for a copy from the caller's memory. The address src belongs to another process and is
// not followed: it is tested for zero, and the bytes come from the block that travelled in the
// frame. A size other than that of the carried block gives -IGMP_MODEL_EFAULT with dst untouched.
int frame_copy_in(void* ctx, void* dst, uint64_t src, size_t n)
{
    auto* f = static_cast<frame_env*>(ctx);
    if (src == 0 || n != f->in_len)
        return -IGMP_MODEL_EFAULT;
    memcpy(dst, f->in, n);
    return 0;
}

// The counterpart for results: dst is again just tested for zero, and the block lands directly in
// the reply frame behind the header. There is one output block per request, as a second call would
// overwrite the first and its length.
int frame_copy_out(void* ctx, uint64_t dst, const void* src, size_t n)
{
    auto* f = static_cast<frame_env*>(ctx);
    if (dst == 0 || n > f->out_cap)
        return -IGMP_MODEL_EFAULT;
    memcpy(f->out, src, n);
    f->out_len = n;
    return 0;
}

// Ignores the context pointer, so requests and op_join take their time from the same clock.
uint32_t frame_uptime(void*) { return standin::uptime_seconds(); }

// A connected peer. The server owns fd and closes it in drop_client() or stop(); uid and pid are
// those the kernel reported when the connection was accepted.
struct client {
    int fd;
    unsigned uid;
    unsigned pid;
};

// Holds the model, the listening socket and the connected clients. Call load_state() first, then
// listen_socket(), then run(); go on to the next step just when the previous one returned true.
// There are no locks, because one thread handles one frame at a time, so each request sees the
// finished result of the one before.
class server {
public:
    // Both models are kept on the heap and start out zeroed by make_unique. The constructor
    // touches neither file nor socket, so whatever can fail is left to load_state() and
    // listen_socket(), which can report it.
    server(std::string socket_path, std::string state_path)
        : socket_path_(std::move(socket_path)), state_path_(std::move(state_path)),
          model_(std::make_unique<igmp_model>()), saved_(std::make_unique<igmp_model>())
    {
        igmp_model_reset(model_.get());
    }

    // Loads the state file, if any: false (with the reason logged) when it
    // is refused.
    bool load_state()
    {
        // An empty path means that no state is kept: persist() makes the same test and writes
        // nothing.
        if (state_path_.empty())
            return true;
        std::string error;
        switch (standin::state::load(state_path_.c_str(), model_.get(), &error)) {
        case standin::state::load_result::loaded:
            log_line("state loaded from %s", state_path_.c_str());
            break;
        case standin::state::load_result::absent:
            log_line("no state file %s yet: starting with an empty module", state_path_.c_str());
            // The empty model is then copied to saved_ below, so the file is not created at
            // startup but at the first request that changes the state.
            break;
        case standin::state::load_result::refused:
            log_line("%s", error.c_str());
            return false;
        }
        *saved_ = *model_;
        return true;
    }

    // Binds and listens: false (logged) if the path is taken.
    bool listen_socket()
    {
        sockaddr_un addr{};
        // The terminating zero must fit as well, hence >= and not >. With the 108 bytes that Linux
        // gives sun_path, a path of 107 characters is accepted and one of 108 is refused.
        if (socket_path_.size() >= sizeof addr.sun_path) {
            log_line("socket path too long: %s", socket_path_.c_str());
            return false;
        }
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.size() + 1);

        struct stat st;
        // lstat does not follow a symbolic link, so a link at this path counts as something other
        // than a socket and is left alone, even if it points to one.
        if (lstat(socket_path_.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode)) {
                log_line("%s exists and is not a socket; not touching it", socket_path_.c_str());
                return false;
            }
            const char* why = "";
            // A socket file outlives the process that bound it, so its presence alone proves
            // nothing. Connecting tells a running service from a leftover.
            int probe = wire::connect_service(socket_path_.c_str(), &why);
            // -EACCES shows a socket that this user may not connect to, not a dead one, so it
            // counts as taken and is not unlinked.
            if (probe >= 0 || probe == -EACCES) {
                if (probe >= 0)
                    close(probe);
                log_line("a service already listens on %s", socket_path_.c_str());
                return false;
            }
            unlink(socket_path_.c_str()); // left behind by a service that died
        }

        // SOCK_SEQPACKET keeps message boundaries: one send arrives as one recv. The frame code
        // relies on this and has no buffer for joining partial frames.
        listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (listen_fd_ < 0) {
            log_line("socket: %s", strerror(errno));
            return false;
        }
        // Owner-only from the first moment: whoever reaches the socket
        // changes the gateway's multicast state.
        mode_t old = umask(0177);
        // With the umask 0177 a socket created with mode 0777 ends up as 0600. The umask belongs
        // to the whole process, so it is put back right after the bind, on failure too.
        int rc = bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // Taken directly after bind, so that no later call can replace the reason that is logged
        // below.
        int err = errno;
        umask(old);
        if (rc < 0) {
            log_line("cannot bind %s: %s", socket_path_.c_str(), strerror(err));
            return false;
        }
        chmod(socket_path_.c_str(), 0600);
        // Remembered so that stop() can tell this socket from one that another process has since
        // put at the same path. If stat fails, the number stays 0 and stop() leaves the path
        // alone.
        if (stat(socket_path_.c_str(), &st) == 0)
            socket_ino_ = st.st_ino;
        if (listen(listen_fd_, 64) < 0) {
            log_line("listen: %s", strerror(errno));
            return false;
        }
        log_line("listening on %s", socket_path_.c_str());
        return true;
    }

    // Serves until SIGTERM or SIGINT, or until lifeline (if not -1) reaches
    // its end; the exit status.
    int run(int lifeline)
    {
        for (;;) {
            // Built anew each round because clients come and go. The first three places are fixed:
            // 0 the signal pipe, 1 the listening socket, 2 the lifeline; clients start at 3.
            std::vector<pollfd> fds;
            fds.push_back({signal_pipe[0], POLLIN, 0});
            fds.push_back({listen_fd_, POLLIN, 0});
            fds.push_back({lifeline, POLLIN, 0}); // poll skips a negative descriptor
            for (const client& c : clients_)
                fds.push_back({c.fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), -1) < 0) {
                // A signal that arrives during poll ends it with EINTR. The handler has by then
                // written its byte, so the next round finds the pipe readable and stops there.
                if (errno == EINTR)
                    continue;
                log_line("poll: %s", strerror(errno));
                return 1;
            }
            // Looked at before clients are served, so a stop request is not held up by a steady
            // flow of frames.
            if (fds[0].revents & POLLIN) {
                unsigned char sig = 0;
                (void)!read(signal_pipe[0], &sig, 1);
                log_line("signal %d: stopping", sig);
                stop();
                return 0;
            }
            if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) {
                char b;
                // Zero means that the writers are gone, and an error is treated alike. A byte that
                // does arrive is dropped and the service goes on, so writing to this descriptor
                // does not stop it.
                if (read(lifeline, &b, 1) <= 0) {
                    log_line("descriptor %d closed: stopping", lifeline);
                    stop();
                    return 0;
                }
            }
            if (fds[1].revents & POLLIN)
                accept_client();
            // Serve the clients that were polled; a closed one is dropped.
            std::vector<int> gone;
            // Walks the polled list, not clients_: a client accepted just above is not in fds and
            // waits for the next round. Each ready client gets one frame per round, so a busy one
            // cannot starve the others; poll reports what is still queued.
            for (size_t i = 3; i < fds.size(); i++)
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
                    if (!serve_client(fds[i].fd))
                        gone.push_back(fds[i].fd);
            // Closing is put off until the loop is over, so that clients_ and the descriptor
            // numbers in fds stay valid while frames are being served.
            for (int fd : gone)
                drop_client(fd);
        }
    }

private:
    // Common end for a signal and for a closed lifeline. Clients are cut off without a further
    // answer, then the socket file goes, and last the state is saved if an earlier save failed and
    // left a difference.
    void stop()
    {
        for (const client& c : clients_)
            close(c.fd);
        clients_.clear();
        close(listen_fd_);
        struct stat st;
        // The path may by now carry the socket of a newer service; comparing inode numbers keeps
        // this one from unlinking it.
        if (stat(socket_path_.c_str(), &st) == 0 && st.st_ino == socket_ino_)
            unlink(socket_path_.c_str());
        persist();
    }

    void accept_client()
    {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        ucred cred{};
        socklen_t len = sizeof cred;
        // The kernel supplies these credentials, so a client cannot claim others. A service
        // running as uid 1000 serves uid 1000 and root (0) and closes a connection from uid 1001.
        // If the credentials cannot be read, the client is refused too.
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0 ||
            (cred.uid != geteuid() && cred.uid != 0)) {
            log_line("refused a client of uid %u (pid %u): only uid %u and root are served",
                     static_cast<unsigned>(cred.uid), static_cast<unsigned>(cred.pid),
                     static_cast<unsigned>(geteuid()));
            stats_.refused++;
            close(fd);
            return;
        }
        // Bounds the descriptors and the poll list: at most 256 clients plus the three fixed
        // places, 259 entries. This case is logged but not added to the refused count, which
        // covers the credential check above.
        if (clients_.size() >= 256) {
            log_line("too many clients; refused pid %u", static_cast<unsigned>(cred.pid));
            close(fd);
            return;
        }
        // A running total of accepted connections; drop_client() does not lower it, so it is not
        // the number currently connected.
        stats_.clients++;
        clients_.push_back({fd, static_cast<unsigned>(cred.uid), static_cast<unsigned>(cred.pid)});
        if (verbose)
            log_line("client pid %u connected", static_cast<unsigned>(cred.pid));
    }

    void drop_client(int fd)
    {
        for (size_t i = 0; i < clients_.size(); i++)
            if (clients_[i].fd == fd) {
                if (verbose)
                    log_line("client pid %u gone", clients_[i].pid);
                close(fd);
                // Erasing shifts the later clients down and invalidates the index, hence the
                // return straight after it. A descriptor that is not in the list is ignored.
                clients_.erase(clients_.begin() + static_cast<long>(i));
                return;
            }
    }

    // For log messages; 0 stands for a descriptor that is not in the list.
    unsigned pid_of(int fd) const
    {
        for (const client& c : clients_)
            if (c.fd == fd)
                return c.pid;
        return 0;
    }

    // One frame from a client and its answer: false when the client is gone.
    bool serve_client(int fd)
    {
        // One byte more than the largest valid request. With MSG_TRUNC recv returns the full
        // length of the message even when it did not fit, so answer() can see that a frame is
        // oversized instead of taking its cut-off start for a whole one.
        alignas(8) unsigned char in[wire::max_request + 1];
        ssize_t n = recv(fd, in, sizeof in, MSG_TRUNC | MSG_DONTWAIT);
        // Nothing to read after all, or an interrupted call, keeps the client; another error drops
        // it.
        if (n < 0)
            return errno == EAGAIN || errno == EINTR;
        // The peer has closed its end. A message of zero bytes looks the same here and ends the
        // connection too.
        if (n == 0)
            return false;
        // Left uninitialised: just the out_len bytes that answer() has filled in are sent.
        alignas(8) unsigned char out[wire::max_reply];
        size_t out_len = answer(fd, in, static_cast<size_t>(n), out);
        // MSG_DONTWAIT keeps one client that does not read its answers from blocking the service
        // for the others. When its queue is full the send fails and the client is dropped, since a
        // skipped answer would leave it waiting.
        if (send(fd, out, out_len, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
            log_line("client pid %u does not take its answer (%s); dropped", pid_of(fd), strerror(errno));
            return false;
        }
        return true;
    }

    // A negative answer to a frame that is not one, logged.
    size_t reject(int fd, uint16_t op, int err, unsigned char* out, const char* fmt, ...)
        __attribute__((format(printf, 6, 7)))
    {
        char why[256];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(why, sizeof why, fmt, ap);
        va_end(ap);
        log_line("bad frame from pid %u: %s", pid_of(fd), why);
        stats_.rejected++;
        // err comes in as a positive errno and goes out negated, so EPROTO is sent as -EPROTO with
        // no payload. The result is an ordinary answer, so the connection stays open and the
        // client may send another frame.
        return finish(out, op, -err, 0);
    }

    // Writes the reply header in front of a payload that must already lie at out +
    // sizeof(wire::reply), and returns the total to send. The length word covers header and
    // payload together; a payload of 0 gives a bare header.
    static size_t finish(unsigned char* out, uint16_t op, int rc, size_t payload)
    {
        wire::reply r{};
        r.h = {wire::magic, wire::version, op, static_cast<uint32_t>(sizeof r + payload), 0};
        r.rc = rc;
        memcpy(out, &r, sizeof r);
        return sizeof r + payload;
    }

    // Checks the header, then the size of the body for its operation, and then touches the model.
    // A frame that fails a check leaves through reject() before any change, so persist() can be
    // skipped on those paths. A refusal by the model is different: its negative rc goes through
    // persist() and finish() like a success.
    size_t answer(int fd, const unsigned char* in, size_t n, unsigned char* out)
    {
        // Must come first: n may exceed what the buffer holds, and the later checks and copies
        // rely on n bytes being there. The rejections down to the magic word answer with operation
        // 0, as h.op means nothing until the magic word is right.
        if (n > wire::max_request)
            return reject(fd, 0, EMSGSIZE, out, "oversized frame of %zu bytes", n);
        wire::header h;
        if (n < sizeof h)
            return reject(fd, 0, EPROTO, out, "short frame of %zu bytes", n);
        // Headers and bodies are copied out of the byte buffer instead of being read through a
        // cast pointer, which would depend on alignment and break the aliasing rules.
        memcpy(&h, in, sizeof h);
        // Tested apart from the general mismatch so that the log names the cause: the remaining
        // words of such a frame would be misread as well.
        if (h.magic == wire::magic_swapped)
            return reject(fd, 0, EPROTO, out, "a client of the other byte order");
        if (h.magic != wire::magic)
            return reject(fd, 0, EPROTO, out, "bad magic word 0x%08x", h.magic);
        if (h.version != wire::version)
            return reject(fd, h.op, EPROTO, out, "protocol version %u, this service speaks %u", h.version,
                          wire::version);
        // The sender's own length must agree with what arrived; from here on n and len can be
        // relied on to describe the frame.
        if (h.length != n)
            return reject(fd, h.op, EPROTO, out, "length word %u in a frame of %zu bytes", h.length, n);
        const unsigned char* body = in + sizeof h;
        size_t len = n - sizeof h;
        unsigned char* payload = out + sizeof(wire::reply);

        // For operations with a fixed body: a longer body is refused just like a shorter one, so
        // extra bytes do not go unnoticed.
        auto exact = [&](size_t want) { return len == want; };
        int rc;
        size_t out_len = 0;
        switch (h.op) {
        case wire::op_request: {
            wire::request_body req;
            if (len < sizeof req)
                return reject(fd, h.op, EPROTO, out, "short request of %zu bytes", n);
            memcpy(&req, body, sizeof req);
            if (req.type != IGMP_REQUEST_TYPE)
                return reject(fd, h.op, EINVAL, out, "wrong type word %d (command %d)", req.type, req.command);
            const igmp_model_command* cmd = igmp_model_find(req.command);
            if (cmd == nullptr)
                return reject(fd, h.op, EOPNOTSUPP, out, "unknown command %d", req.command);
            // A block follows the request for commands of the block kind, and then just if the
            // caller passed a nonzero address. With value 0 the frame carries no block, and the
            // copy callbacks answer address zero with -IGMP_MODEL_EFAULT.
            size_t block = (cmd->kind == IGMP_MODEL_BLOCK && req.value != 0) ? cmd->in_size : 0;
            if (len - sizeof req != block)
                return reject(fd, h.op, EPROTO, out, "command %d with a block of %zu bytes, it carries %zu",
                              req.command, len - sizeof req, block);
            // Input is read in place behind the request body, and output goes straight to where
            // finish() expects the payload, so no second copy is needed. All of it lasts for this
            // one call.
            frame_env f = {body + sizeof req, block, payload, wire::max_reply - sizeof(wire::reply), 0};
            igmp_model_env env = {&f, frame_copy_in, frame_copy_out, frame_uptime};
            igmp_model_request mreq = {req.type, req.command, req.index, req.value};
            rc = igmp_model_handle(model_.get(), &env, &mreq);
            // Counts requests handed to the model, failed ones included. Joins, leaves, dumps and
            // the other control frames are not part of this number.
            stats_.requests++;
            // On an error the payload is left out, even if the model had copied something before
            // it failed.
            out_len = rc >= 0 ? f.out_len : 0;
            if (verbose)
                log_line("pid %u: command %d index %d value %llu: %d", pid_of(fd), req.command, req.index,
                         static_cast<unsigned long long>(req.value), rc);
            break;
        }
        case wire::op_join:
        case wire::op_leave: {
            wire::membership_body m;
            if (!exact(sizeof m))
                return reject(fd, h.op, EPROTO, out, "membership of %zu bytes", len);
            memcpy(&m, body, sizeof m);
            if (h.op == wire::op_join) {
                uint32_t now = standin::uptime_seconds();
                // Moves the join time back, stopping at 0 because the subtraction is unsigned and
                // would wrap. At uptime 100, ago 30 gives 70, while ago 200 gives 0.
                now = m.ago < now ? now - m.ago : 0;
                rc = igmp_model_join(model_.get(), m.port, m.vlan, m.group, m.source, m.client, now);
            } else {
                rc = igmp_model_leave(model_.get(), m.port, m.vlan, m.group, m.source, m.client);
            }
            log_line("%s: port %d vlan %d group %s source %s client %s: %s",
                     h.op == wire::op_join ? "join" : "leave", m.port, m.vlan, address_text(m.group).c_str(),
                     address_text(m.source).c_str(), address_text(m.client).c_str(),
                     rc < 0 ? strerror(-rc) : "done");
            break;
        }
        case wire::op_counter: {
            wire::counter_body c;
            if (!exact(sizeof c))
                return reject(fd, h.op, EPROTO, out, "counter of %zu bytes", len);
            memcpy(&c, body, sizeof c);
            rc = igmp_model_set_counter(model_.get(), c.port, static_cast<igmp_model_counter>(c.which), c.value);
            break;
        }
        case wire::op_onu_type: {
            wire::onu_type_body t;
            if (!exact(sizeof t))
                return reject(fd, h.op, EPROTO, out, "ONU type of %zu bytes", len);
            memcpy(&t, body, sizeof t);
            // This call reports no result, so the reply carries 0.
            igmp_model_set_onu_type(model_.get(), t.type);
            rc = 0;
            break;
        }
        case wire::op_dump: {
            wire::dump_body d;
            if (!exact(sizeof d))
                return reject(fd, h.op, EPROTO, out, "dump request of %zu bytes", len);
            memcpy(&d, body, sizeof d);
            // Keeps the subtraction below from wrapping and makes sure that an accepted request
            // returns at least one byte, so dump() keeps moving forward.
            if (d.offset >= sizeof(igmp_model))
                return reject(fd, h.op, EINVAL, out, "dump offset %u beyond the state", d.offset);
            // The last piece is whatever remains: an offset 10 bytes before the end returns 10
            // bytes.
            out_len = std::min(wire::dump_piece, sizeof(igmp_model) - d.offset);
            memcpy(payload, reinterpret_cast<const unsigned char*>(model_.get()) + d.offset, out_len);
            // The full size of the state, not that of the piece: the client compares it with its
            // own sizeof(igmp_model) before it uses the raw bytes.
            rc = static_cast<int>(sizeof(igmp_model));
            break;
        }
        case wire::op_stats:
            if (!exact(0))
                return reject(fd, h.op, EPROTO, out, "stats request of %zu bytes", len);
            // A snapshot of the counters; asking for them does not raise the request count.
            memcpy(payload, &stats_, sizeof stats_);
            out_len = sizeof stats_;
            rc = 0;
            break;
        default:
            return reject(fd, h.op, EPROTO, out, "unknown frame operation %u", h.op);
        }
        // The state reaches the disk before the client hears of the change.
        persist();
        return finish(out, h.op, rc, out_len);
    }

    // Compares the whole model with the copy last written, so requests that merely read cause no
    // disk write and no operation has to report whether it changed something.
    void persist()
    {
        if (state_path_.empty() || memcmp(model_.get(), saved_.get(), sizeof(igmp_model)) == 0)
            return;
        std::string error;
        if (!standin::state::save(state_path_.c_str(), *model_, &error)) {
            log_line("state not saved: %s", error.c_str());
            // saved_ keeps its old contents, so the difference remains and the next call tries
            // again. The client still gets the result of its operation; the failure shows up in
            // the log.
            return;
        }
        *saved_ = *model_;
    }

    std::string socket_path_;
    std::string state_path_;
    std::unique_ptr<igmp_model> model_;
    std::unique_ptr<igmp_model> saved_; // as last written to the state file
    int listen_fd_ = -1;
    ino_t socket_ino_ = 0;
    std::vector<client> clients_;
    wire::stats_body stats_{};
};

// The order matters throughout: the signal pipe exists before the handlers that write to it, the
// fork comes before the server is built, the state is loaded before clients can connect, and
// readiness is announced after listening has begun.
int serve(const std::string& socket_path, const std::string& state_path, bool detach, int ready_fd, int lifeline)
{
    if (pipe2(signal_pipe, O_CLOEXEC) < 0) {
        log_line("pipe: %s", strerror(errno));
        return 1;
    }
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // A write to a pipe or socket whose reader is gone then returns an error instead of ending the
    // service.
    signal(SIGPIPE, SIG_IGN);

    // Detached: the parent returns once the child listens, and prints its pid.
    int ready_pipe[2] = {-1, -1};
    if (detach) {
        if (pipe2(ready_pipe, O_CLOEXEC) < 0) {
            log_line("pipe: %s", strerror(errno));
            return 1;
        }
        pid_t child = fork();
        if (child < 0) {
            log_line("fork: %s", strerror(errno));
            return 1;
        }
        if (child > 0) {
            // The parent must give up its own write end; otherwise the read below would not see
            // the end of the pipe if the child exits early, and would wait forever.
            close(ready_pipe[1]);
            char b;
            // One byte of the child's ready line is enough. If the child fails before it, its exit
            // closes the pipe, read returns 0 and the parent passes the failure on as status 1.
            if (read(ready_pipe[0], &b, 1) != 1)
                return 1; // the child said why on standard error
            printf("%d\n", static_cast<int>(child));
            return 0;
        }
        close(ready_pipe[0]);
        // A new session separates the child from the caller's terminal, so a hangup or Ctrl-C
        // there does not reach it.
        setsid();
        // From here on the ready line goes to the waiting parent, through the same code that
        // serves --ready-fd.
        ready_fd = ready_pipe[1];
    }

    auto srv = std::make_unique<server>(socket_path, state_path);
    // A refused state file ends the start before a socket appears, so no client can reach a
    // service that lacks its saved state.
    if (!srv->load_state() || !srv->listen_socket())
        return 1;
    if (detach) {
        // Nothing of the caller's terminal or pipes is held but standard error.
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            // dup2 closes the inherited standard input and output. A caller that reads the pid
            // through a pipe would otherwise not see its end while the service lives.
            dup2(null, 0);
            dup2(null, 1);
            close(null);
        }
    }
    if (ready_fd >= 0) {
        (void)!write(ready_fd, "ready\n", 6);
        // Closing also gives an end of file to a reader that waits for that rather than for the
        // line.
        close(ready_fd);
    }
    return srv->run(lifeline);
}

// ---- the control side -----------------------------------------------------

class control {
public:
    // A failed connection does not throw: fd_ stays negative, ok() returns false and error() has
    // the text. Callers test ok() before call(). The object owns its descriptor and must not be
    // copied, or two destructors would close the same number.
    explicit control(const std::string& path)
    {
        const char* why = "";
        fd_ = wire::connect_service(path.c_str(), &why);
        if (fd_ < 0)
            error_ = std::string(why) + " at " + path + ": " + strerror(-fd_);
    }
    ~control()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    const std::string& error() const { return error_; }
    bool ok() const { return fd_ >= 0; }

    // Sends one frame; rc and payload of the answer, or false with error().
    bool call(uint16_t op, const void* body, size_t len, int* rc, std::vector<unsigned char>* payload)
    {
        // Header and body go out as one buffer in one send, since the service takes one message
        // for one frame.
        std::vector<unsigned char> frame(sizeof(wire::header) + len);
        wire::header h = {wire::magic, wire::version, op, static_cast<uint32_t>(frame.size()), 0};
        memcpy(frame.data(), &h, sizeof h);
        if (len != 0)
            memcpy(frame.data() + sizeof h, body, len);
        if (send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) < 0) {
            error_ = std::string("send: ") + strerror(errno);
            return false;
        }
        // Large enough for any reply the protocol allows, so one recv takes the whole answer.
        // Calls are strictly one at a time: send, then block until the reply comes.
        std::vector<unsigned char> in(wire::max_reply);
        ssize_t n = recv(fd_, in.data(), in.size(), 0);
        wire::reply r;
        // The size is cast to the signed type on purpose. A failed recv returns -1, which an
        // unsigned comparison would turn into a huge number that passes the test.
        if (n < static_cast<ssize_t>(sizeof r)) {
            error_ = "no answer from the service";
            return false;
        }
        memcpy(&r, in.data(), sizeof r);
        if (r.h.magic != wire::magic || r.h.length != static_cast<uint32_t>(n)) {
            error_ = "a malformed answer from the service";
            return false;
        }
        *rc = r.rc;
        // With a bare header n equals sizeof r and the payload becomes empty. A true result means
        // that an answer came; a negative rc in it is for the caller to judge.
        if (payload != nullptr)
            payload->assign(in.begin() + sizeof r, in.begin() + n);
        return true;
    }

private:
    int fd_ = -1;
    std::string error_;
};

// Returns the exit status 1, so that callers can report and leave with a single return statement.
int fail(const std::string& what)
{
    fprintf(stderr, "%s: %s\n", program, what.c_str());
    return 1;
}

// Runs one control frame whose answer carries nothing.
int simple_call(const std::string& path, uint16_t op, const void* body, size_t len, const char* what)
{
    control c(path);
    if (!c.ok())
        return fail(c.error());
    int rc = 0;
    if (!c.call(op, body, len, &rc, nullptr))
        return fail(c.error());
    // The service was reached but said no. Negating rc gives back the errno value that strerror
    // expects.
    if (rc < 0)
        return fail(std::string(what) + " refused: " + strerror(-rc));
    return 0;
}

// Paired with param[i] by position alone, so the order must match the model's parameter indices.
// If IGMP_MODEL_PARAMS grows without a new name here, the last entries become null pointers, which
// state_json() would then use as keys.
const char* const param_names[IGMP_MODEL_PARAMS] = {
    "igmp_version", "igmp_function", "immediate_leave", "upstream_tci", "upstream_tag_control",
    "downstream_tci", "downstream_tag_control", "upstream_rate", "robustness",
    "unauthorized_join_behaviour", "querier_ip", "query_interval", "last_member_query_interval",
    "query_max_response_time", "max_simultaneous_groups", "tag_strip", "port_flag",
    "max_multicast_bandwidth", "bandwidth_enforcement"};

// Bound by position in the same way, to counter[i] of a port.
const char* const counter_names[IGMP_MODEL_COUNTERS] = {"current_multicast_bandwidth", "join_messages",
                                                        "bandwidth_exceeded"};

// Shared by static and dynamic entries, which have these fields in common; state_json() appends
// the preview fields to the dynamic ones.
template <class Entry> json acl_row(const Entry& e)
{
    return {{"row_key", e.row_key},       {"attr_a", e.attr_a},
            {"attr_b", e.attr_b},         {"attr_c", e.attr_c},
            {"imputed_bw", e.imputed_bw}, {"source", address_text(e.src_addr)},
            {"dest_start", address_text(e.dst_start)}, {"dest_end", address_text(e.dst_end)}};
}

// Trusts the counts in m as loop limits for its arrays, so m must have passed counts_valid() when
// it comes from outside, as dump() ensures. The ordered JSON type prints the keys in the order
// written here.
json state_json(const igmp_model& m, const wire::stats_body& st)
{
    json sys = {{"igmp_flag", m.sys.igmp_flag},     {"xpon_mode", m.sys.xpon_mode},
                {"onu_type", m.sys.onu_type},       {"xpon_debug", m.sys.xpon_debug},
                {"ds_bw_ctrl", m.sys.ds_bw_ctrl},   {"group_num", m.sys.group_num},
                {"care_version", m.sys.care_ver},   {"forwarding_mode", m.sys.fwd_mode},
                {"hw_clears", m.sys.hw_clears},     {"hw_drop_clears", m.sys.hw_drop_clears},
                {"hw_drop_last", m.sys.hw_drop_last}};
    // Created as an explicit array, like the lists below, so that an empty one prints as [] and
    // not as null.
    json ports = json::array();
    for (int p = 0; p < IGMP_MODEL_PORTS; p++) {
        const igmp_model_port& pt = m.port[p];
        json params = json::object(), counters = json::object();
        for (int i = 0; i < IGMP_MODEL_PARAMS; i++)
            params[param_names[i]] = pt.param[i];
        for (int i = 0; i < IGMP_MODEL_COUNTERS; i++)
            counters[counter_names[i]] = pt.counter[i];
        json subs = json::array(), dyn = json::array(), sta = json::array(), vlans = json::array();
        for (uint32_t i = 0; i < pt.n_subs; i++)
            subs.push_back({{"group", address_text(pt.subs[i].group)}, {"client", address_text(pt.subs[i].client)}});
        for (uint32_t i = 0; i < pt.n_dyn; i++) {
            const igmp_dyn_entry& e = pt.dyn[i];
            json row = acl_row(e);
            row["preview_length"] = e.preview_length;
            row["preview_repeat_time"] = e.preview_repeat_time;
            row["preview_repeat_count"] = e.preview_repeat_count;
            row["preview_reset_time"] = e.preview_reset_time;
            dyn.push_back(row);
        }
        for (uint32_t i = 0; i < pt.n_sta; i++)
            sta.push_back(acl_row(pt.sta[i]));
        for (uint32_t i = 0; i < pt.n_vlan; i++)
            vlans.push_back({{"vid", pt.vlan[i].vid}, {"switch_vid", pt.vlan[i].switch_vid}});
        // The array index starts at 0, but the output shows port numbers, hence the offset
        // IGMP_MODEL_FIRST_PORT.
        ports.push_back({{"port", IGMP_MODEL_FIRST_PORT + p},
                         {"params", params},
                         {"counters", counters},
                         {"portvlan_flag", pt.portvlan_flag},
                         {"mulvlan_flag", pt.mulvlan_flag},
                         {"subscriptions", subs},
                         {"dynamic_acl", dyn},
                         {"static_acl", sta},
                         {"vlans", vlans}});
    }
    json mulvlans = json::array();
    for (uint32_t i = 0; i < m.n_mulvlan; i++)
        mulvlans.push_back(m.mulvlan[i]);
    json fwd = json::array();
    for (uint32_t i = 0; i < m.n_fwd; i++) {
        const igmp_fwd_entry& e = m.fwd[i];
        fwd.push_back({{"key_a", e.key_a},
                       {"key_b", e.key_b},
                       {"vlan", e.vlan_id},
                       {"group", address_text(e.group_addr)},
                       {"source", address_text(e.source_addr)},
                       {"extra_word", e.extra_word},
                       {"client", address_text(e.client_addr)},
                       {"join_time", e.join_time}});
    }
    return {{"system", sys},
            {"ports", ports},
            {"multicast_vlans", mulvlans},
            {"forwarding", fwd},
            {"service", {{"requests", st.requests}, {"rejected_frames", st.rejected},
                         {"clients", st.clients}, {"refused_clients", st.refused}}}};
}

// The exact size check guards the memcpy. When the call itself worked but rc or the size is wrong,
// false is returned with c.error() still empty, which is why the callers have a text of their own.
bool fetch_stats(control& c, wire::stats_body* st)
{
    int rc = 0;
    std::vector<unsigned char> payload;
    if (!c.call(wire::op_stats, nullptr, 0, &rc, &payload) || rc < 0 || payload.size() != sizeof *st)
        return false;
    memcpy(st, payload.data(), sizeof *st);
    return true;
}

// Fetches the model in pieces over one connection, rebuilds it byte for byte in local memory and
// formats it here, so the service does no JSON work. This works just between programs that share
// the layout of igmp_model.
int dump(const std::string& path, bool compact)
{
    control c(path);
    if (!c.ok())
        return fail(c.error());
    auto m = std::make_unique<igmp_model>();
    auto* bytes = reinterpret_cast<unsigned char*>(m.get());
    // The service chooses the size of a piece; the offset moves on by what actually came.
    for (uint32_t off = 0; off < sizeof(igmp_model);) {
        wire::dump_body d = {off, 0};
        int rc = 0;
        std::vector<unsigned char> piece;
        if (!c.call(wire::op_dump, &d, sizeof d, &rc, &piece))
            return fail(c.error());
        // A different total size means a different struct layout, and the bytes would be misread.
        // The check is made for every piece, before the piece is copied.
        if (rc != static_cast<int>(sizeof(igmp_model)))
            return fail("the service keeps a state of another build (" + std::to_string(rc) + " bytes)");
        // An empty piece would keep the loop at the same offset for good, and one larger than the
        // remainder would be written past the end of the model.
        if (piece.empty() || piece.size() > sizeof(igmp_model) - off)
            return fail("a malformed dump from the service");
        memcpy(bytes + off, piece.data(), piece.size());
        off += static_cast<uint32_t>(piece.size());
    }
    // The counts arrived as raw bytes and state_json() indexes arrays by them, so a count beyond
    // capacity has to stop here.
    if (!standin::state::counts_valid(*m))
        return fail("a malformed dump from the service");
    wire::stats_body st{};
    if (!fetch_stats(c, &st))
        return fail(c.error().empty() ? "no stats from the service" : c.error());
    // An indent of -1 makes the JSON library print one line; 2 gives the indented form.
    printf("%s\n", state_json(*m, st).dump(compact ? -1 : 2).c_str());
    return 0;
}

int stats(const std::string& path)
{
    control c(path);
    if (!c.ok())
        return fail(c.error());
    wire::stats_body st{};
    if (!fetch_stats(c, &st))
        return fail(c.error().empty() ? "no stats from the service" : c.error());
    // Uses the same keys as the "service" object of a dump, so a script can read either.
    json j = {{"requests", st.requests}, {"rejected_frames", st.rejected},
              {"clients", st.clients}, {"refused_clients", st.refused}};
    printf("%s\n", j.dump().c_str());
    return 0;
}

// CLI11 validator of addresses in text form.
struct address_validator : CLI::Validator {
    address_validator()
    {
        // CLI11 shows this name as the type of the option in its help text.
        name_ = "ADDRESS";
        // By CLI11's convention an empty string means valid, and other text is the error shown to
        // the user.
        func_ = [](const std::string& s) {
            uint8_t a[16];
            return parse_address(s, a) ? std::string() : "not an IPv4 or IPv6 address: " + s;
        };
    }
};

} // namespace

int main(int argc, char** argv)
{
    CLI::App app{"The IGMP snooping module stand-in as a service for every process of the machine.\n"
                 "Programs reach it with LD_PRELOAD=libxpon_igmp_service.so.",
                 program};
    // Exactly one subcommand per run, which is why the options of different commands can share
    // variables below.
    app.require_subcommand(1);
    app.set_version_flag("--version", version_text);
    std::string socket_opt;
    app.add_option("-s,--socket", socket_opt,
                   "Unix socket of the service (default: $XPON_IGMP_SOCKET, else /run/xpon_igmp.sock for root, "
                   "$XDG_RUNTIME_DIR/xpon_igmp.sock or /tmp/xpon_igmp-UID.sock)");

    auto* serve_cmd = app.add_subcommand("serve", "Run the service");
    std::string state_path;
    bool detach = false;
    // -1 means not given. The check on the option applies to values from the command line, so a
    // user cannot pass a negative one.
    int ready_fd = -1;
    serve_cmd->add_option("--state", state_path, "Keep the state in this file across restarts");
    serve_cmd->add_flag("--detach", detach, "Run in the background; print its pid once it listens");
    serve_cmd->add_option("--ready-fd", ready_fd, "Write a line to this descriptor once listening")
        ->check(CLI::NonNegativeNumber);
    // The default of -1 goes on to run(), where poll skips it.
    int lifeline = -1;
    serve_cmd->add_option("--exit-with-fd", lifeline,
                          "Stop when this descriptor reaches its end (its writer is gone)")
        ->check(CLI::NonNegativeNumber);
    serve_cmd->add_flag("-v,--verbose", verbose, "Log every request");

    const address_validator address;
    struct membership_opts {
        int port = 0, vlan = 0;
        unsigned ago = 0;
        std::string group, source = "0.0.0.0", client;
    } mem;
    // Binds join and leave to the same mem, which has to stay alive until parsing is done because
    // the options write to it by reference. --ago exists for join alone; a leave sends 0.
    auto membership = [&](CLI::App* cmd, bool join) {
        cmd->add_option("--port", mem.port, "User port")->required()->check(CLI::Range(1, IGMP_MODEL_PORTS));
        cmd->add_option("--vlan", mem.vlan, "VLAN id")->required()->check(CLI::Range(0, 4095));
        cmd->add_option("--group", mem.group, "Multicast group address")->required()->check(address);
        cmd->add_option("--source", mem.source, "Source address (default 0.0.0.0, any)")->check(address);
        cmd->add_option("--client", mem.client, "Address of the client")->required()->check(address);
        if (join)
            cmd->add_option("--ago", mem.ago, "The join happened this many seconds ago");
    };
    auto* join_cmd = app.add_subcommand("join", "Simulate a client joining a group");
    membership(join_cmd, true);
    auto* leave_cmd = app.add_subcommand("leave", "Simulate a client leaving a group");
    membership(leave_cmd, false);

    auto* counter_cmd = app.add_subcommand("counter", "Set a counter of a port");
    int counter_port = 0;
    std::string counter_name;
    uint32_t counter_value = 0;
    // Maps the command line names to the model's indices. The names in IsMember below must be the
    // same as these keys, since counters.at() throws on a name that is missing.
    const std::map<std::string, int> counters = {{"current-multicast-bandwidth", IGMP_MODEL_CURR_MCAST_BW},
                                                 {"join-messages", IGMP_MODEL_JOIN_MSG},
                                                 {"bandwidth-exceeded", IGMP_MODEL_BW_EXCEEDED}};
    counter_cmd->add_option("--port", counter_port, "User port")->required()->check(CLI::Range(1, IGMP_MODEL_PORTS));
    counter_cmd->add_option("name", counter_name, "current-multicast-bandwidth, join-messages or bandwidth-exceeded")
        ->required()
        ->check(CLI::IsMember({"current-multicast-bandwidth", "join-messages", "bandwidth-exceeded"}));
    counter_cmd->add_option("value", counter_value, "Value, 0 to 4294967295")->required();

    auto* onu_cmd = app.add_subcommand("onu-type", "Set the ONU type that the module reports");
    int32_t onu_type = 0;
    onu_cmd->add_option("type", onu_type, "ONU type")->required();

    auto* dump_cmd = app.add_subcommand("dump", "Print the whole module state as JSON");
    bool compact = false;
    dump_cmd->add_flag("--compact", compact, "One line");
    auto* stats_cmd = app.add_subcommand("stats", "Print the service's request counts as JSON");

    // Returns from main by itself for --help, --version and bad arguments, so the code below sees
    // checked values.
    CLI11_PARSE(app, argc, argv);

    std::string path = socket_opt;
    if (path.empty()) {
        // As large as the address field that will take the path, so a path that fits here fits
        // there too.
        char buf[sizeof(sockaddr_un{}.sun_path)];
        if (!wire::socket_path(buf, sizeof buf))
            return fail("the socket path is too long");
        path = buf;
    }

    if (serve_cmd->parsed())
        return serve(path, state_path, detach, ready_fd, lifeline);
    if (join_cmd->parsed() || leave_cmd->parsed()) {
        // Zeroed first, so fields that are not set below go out as 0.
        wire::membership_body b{};
        b.port = mem.port;
        b.vlan = mem.vlan;
        b.ago = mem.ago;
        parse_address(mem.group, b.group);
        parse_address(mem.source, b.source);
        parse_address(mem.client, b.client);
        bool join = join_cmd->parsed();
        return simple_call(path, join ? wire::op_join : wire::op_leave, &b, sizeof b, join ? "join" : "leave");
    }
    if (counter_cmd->parsed()) {
        wire::counter_body b = {counter_port, counters.at(counter_name), counter_value, 0};
        return simple_call(path, wire::op_counter, &b, sizeof b, "counter");
    }
    if (onu_cmd->parsed()) {
        wire::onu_type_body b = {onu_type, 0};
        return simple_call(path, wire::op_onu_type, &b, sizeof b, "ONU type");
    }
    if (dump_cmd->parsed())
        return dump(path, compact);
    if (stats_cmd->parsed())
        return stats(path);
    // Not reached in practice, as require_subcommand(1) lets no command line through without a
    // subcommand.
    return 1;
}
