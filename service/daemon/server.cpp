// SPDX-License-Identifier: MIT
// The poll loop of the service: one thread.  Each poll round takes one
// frame from every client that has one and answers them in turn over the
// model, as the kernel answers one ioctl at a time; the changes of the
// round then reach the state file together (one write, one sync), and only
// then do the round's answers leave.
#include "server.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "clock.h"
#include "frames.h"
#include "host.h"
#include "igmp_model_names.h"
#include "log.h"
#include "state_file.h"

namespace xpond {

server::server(const char* socket_path, const char* state_path)
    : socket_path_(socket_path), state_path_(state_path != nullptr ? state_path : "")
{
}

server::~server()
{
    for (size_t i = 0; i < n_clients_; i++)
        free(clients_[i].out);
    free(model_);
    free(saved_);
    close(state_dir_);
}

bool server::load_state()
{
    model_ = static_cast<igmp_model*>(malloc(sizeof(igmp_model)));
    saved_ = static_cast<igmp_model*>(malloc(sizeof(igmp_model)));
    if (model_ == nullptr || saved_ == nullptr) {
        log::line("out of memory for the state");
        return false;
    }
    igmp_model_reset(model_);
    *saved_ = *model_;
    if (state_path_.empty())
        return true;
    if (state_path_.cut()) {
        log::line("state file %s...: the path is too long", state_path_.c_str());
        return false;
    }
    message error;
    switch (state::load(state_path_.c_str(), model_, &error, &state_dir_)) {
    case state::load_result::loaded:
        log::line("state loaded from %s", state_path_.c_str());
        break;
    case state::load_result::absent:
        log::line("no state file %s yet: starting with an empty module", state_path_.c_str());
        break;
    case state::load_result::refused:
        log::line("%s", error.c_str());
        return false;
    }
    *saved_ = *model_;
    error.clear();
    int removed = state::remove_leftovers(state_dir_, state_path_.c_str(), &error);
    if (removed < 0)
        log::line("%s", error.c_str());
    else if (removed > 0)
        log::line("removed %d temporary file%s left by an earlier save", removed, removed == 1 ? "" : "s");
    return true;
}

bool server::listen_socket()
{
    sockaddr_un addr{};
    if (socket_path_.size() >= sizeof addr.sun_path || socket_path_.cut()) {
        log::line("socket path too long: %s", socket_path_.c_str());
        return false;
    }
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.size() + 1);

    struct stat st;
    if (lstat(socket_path_.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            log::line("%s exists and is not a socket; not touching it", socket_path_.c_str());
            return false;
        }
        const char* why = "";
        int probe = wire::connect_service(socket_path_.c_str(), &why);
        if (probe >= 0 || probe == -EACCES) {
            if (probe >= 0)
                close(probe);
            log::line("a service already listens on %s", socket_path_.c_str());
            return false;
        }
        unlink(socket_path_.c_str()); // left behind by a service that died
    }

    listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ < 0) {
        log::line("socket: %s", strerror(errno));
        return false;
    }
    // Owner-only from the first moment: whoever reaches the socket
    // changes the gateway's multicast state.
    mode_t old = umask(0177);
    int rc = bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int err = errno;
    umask(old);
    if (rc < 0) {
        log::line("cannot bind %s: %s", socket_path_.c_str(), strerror(err));
        return false;
    }
    chmod(socket_path_.c_str(), 0600);
    if (stat(socket_path_.c_str(), &st) == 0)
        socket_ino_ = st.st_ino;
    if (listen(listen_fd_, 64) < 0) {
        log::line("listen: %s", strerror(errno));
        return false;
    }
    log::line("listening on %s", socket_path_.c_str());
    return true;
}

void server::adopt_socket(int fd)
{
    listen_fd_ = fd;
    adopted_ = true;
    sockaddr_un addr{};
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && len > sizeof addr.sun_family &&
        addr.sun_path[0] != '\0') {
        socket_path_.clear();
        socket_path_.add(addr.sun_path, strnlen(addr.sun_path, len - sizeof addr.sun_family));
    }
    log::line("listening on %s (passed by systemd)", socket_path_.c_str());
}

int server::run(int signal_fd, int lifeline)
{
    pollfd fds[3 + max_clients + side_task::max_fds];
    size_t gone[2 * max_clients];
    for (;;) {
        size_t nfds = 0;
        fds[nfds++] = {signal_fd, POLLIN, 0};
        fds[nfds++] = {listen_fd_, POLLIN, 0};
        fds[nfds++] = {lifeline, POLLIN, 0}; // poll skips a negative descriptor
        for (size_t i = 0; i < n_clients_; i++)
            fds[nfds++] = {clients_[i].fd, POLLIN, 0};
        size_t side_at = nfds, side_n = 0;
        if (side_) {
            side_n = side_->fds(fds + side_at);
            if (side_n > side_task::max_fds)
                side_n = side_task::max_fds;
            nfds += side_n;
        }
        int timeout = side_ ? side_->timeout_ms() : -1;
        if (side_save_due_) {
            const xpon_bridge::msec now = static_cast<xpon_bridge::msec>(xpon_bridge::monotonic_ms());
            const int left = xpon_bridge::reached(now, side_save_at_) ? 0 : static_cast<int>(side_save_at_ - now);
            timeout = timeout < 0 || timeout > left ? left : timeout;
        }
        if (poll(fds, nfds, timeout) < 0) {
            if (errno == EINTR)
                continue;
            log::line("poll: %s", strerror(errno));
            return 1;
        }
        if (fds[0].revents & POLLIN) {
            unsigned char sig = 0;
            if (read(signal_fd, &sig, 1) == 1 && sig == SIGHUP) {
                on_hangup();
            } else {
                log::line("signal %d (%s): stopping", sig, sig == SIGINT ? "INT" : "TERM");
                stop();
                return 0;
            }
        }
        if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) {
            char b;
            if (read(lifeline, &b, 1) <= 0) {
                log::line("descriptor %d closed: stopping", lifeline);
                stop();
                return 0;
            }
        }

        // One frame from each client that has one; a closed one is dropped.
        size_t n_gone = 0;
        n_round_ = 0;
        first_change_ = SIZE_MAX;
        for (size_t i = 3; i < side_at; i++)
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
                if (!take_frame(i - 3, (fds[i].revents & (POLLHUP | POLLERR)) != 0))
                    gone[n_gone++] = i - 3;
        commit_round();
        send_answers(gone, &n_gone);
        // Each gone client once, from the last, so that the indexes of the
        // others stay as they are until they are dropped.
        for (size_t k = n_clients_; k-- > 0;)
            for (size_t g = 0; g < n_gone; g++)
                if (gone[g] == k) {
                    drop_client(k);
                    break;
                }
        // New clients after the round, so that their indexes stay apart.
        if (fds[1].revents & POLLIN)
            accept_clients();
        if (side_) {
            side_->serve(fds + side_at, side_n);
            const xpon_bridge::msec now = static_cast<xpon_bridge::msec>(xpon_bridge::monotonic_ms());
            if (side_->save_soon() && !side_save_due_) {
                side_save_due_ = true;
                side_save_at_ = xpon_bridge::after(now, 1000);
            }
            // What the side task changed, saved at most once a second; a
            // failing save is logged as a round's is and tried again with
            // the next change.
            if (side_save_due_ && xpon_bridge::reached(now, side_save_at_)) {
                side_save_due_ = false;
                persist();
            }
        }
    }
}

const char* const kind_names[] = {"bad frame", "note"};

void server::drop_client(size_t i)
{
    client& c = clients_[i];
    char who[24];
    snprintf(who, sizeof who, "pid %u", c.pid);
    for (int k = 0; k < note_kinds; k++)
        log::flush(&c.limits[k], who, kind_names[k]);
    if (log::verbose)
        log::line("client pid %u gone", c.pid);
    close(c.fd);
    free(c.out);
    // The clients after it move up one place.
    for (size_t k = i + 1; k < n_clients_; k++)
        clients_[k - 1] = clients_[k];
    n_clients_--;
}

void server::on_hangup()
{
    message error;
    switch (log::reopen(&error)) {
    case log::reopened::file:
        log::line("signal %d (HUP): log file reopened", SIGHUP);
        break;
    case log::reopened::nothing_to_reopen:
        log::line("signal %d (HUP): no log file to reopen", SIGHUP);
        break;
    case log::reopened::failed:
        log::line("signal %d (HUP): %s; logging on to the old file", SIGHUP, error.c_str());
        break;
    }
}

void server::stop()
{
    while (n_clients_ > 0)
        drop_client(n_clients_ - 1);
    log::flush(&refusals_, "connections", "refused connection");
    close(listen_fd_);
    // A socket passed by systemd stays: its unit owns it.
    struct stat st;
    if (!adopted_ && stat(socket_path_.c_str(), &st) == 0 && st.st_ino == socket_ino_)
        unlink(socket_path_.c_str());
    persist();
}

void server::accept_clients()
{
    for (;;) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return; // EAGAIN: none left
        ucred cred{};
        socklen_t len = sizeof cred;
        const bool known = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
        const unsigned uid = static_cast<unsigned>(cred.uid), pid = static_cast<unsigned>(cred.pid);
        size_t same_process = 0, same_user = 0;
        for (size_t i = 0; i < n_clients_; i++) {
            same_process += clients_[i].pid == pid;
            same_user += clients_[i].uid == uid;
        }
        // Why this connection is refused, or nullptr.
        char why[160];
        if (!known || (cred.uid != geteuid() && cred.uid != 0))
            snprintf(why, sizeof why, "a client of uid %u (pid %u): only uid %u and root are served", uid, pid,
                     static_cast<unsigned>(geteuid()));
        else if (same_process >= per_process)
            snprintf(why, sizeof why, "a connection of pid %u: it holds %zu already, the most one process gets", pid,
                     same_process);
        else if (uid != 0 && same_user >= per_user)
            snprintf(why, sizeof why,
                     "a connection of pid %u: uid %u holds %zu already, the most one user but root gets", pid, uid,
                     same_user);
        else if (n_clients_ >= max_clients)
            snprintf(why, sizeof why, "a connection of pid %u: %zu clients are served, the most at once", pid,
                     n_clients_);
        else
            why[0] = '\0';
        if (why[0] != '\0') {
            log::limited(&refusals_, "connections", "refused connection", "refused %s", why);
            stats_.refused++;
            close(fd);
            continue;
        }
        auto* out = static_cast<unsigned char*>(malloc(wire::max_reply));
        if (out == nullptr) {
            log::limited(&refusals_, "connections", "refused connection",
                         "refused a connection of pid %u: out of memory", pid);
            close(fd);
            continue;
        }
        stats_.clients++;
        clients_[n_clients_++] = {fd, uid, pid, out, {}};
        if (log::verbose)
            log::line("client pid %u connected", pid);
    }
}

namespace {

// A request as the log names it: "SET_QUERY_INTERVAL (1024) index 1 value
// 40", or the frame's operation.  The frame was answered: its header and
// body are whole.
void describe_request(const unsigned char* in, size_t n, char* out, size_t len)
{
    wire::header h;
    memcpy(&h, in, sizeof h);
    wire::request_body b;
    if (h.op != wire::op_request || n < sizeof h + sizeof b) {
        snprintf(out, len, "frame operation %u", h.op);
        return;
    }
    memcpy(&b, in + sizeof h, sizeof b);
    const char* name = igmp_model_command_name(b.command);
    snprintf(out, len, "%s (%d) index %d value %d", name != nullptr ? name : "command", b.command, b.index,
             static_cast<int32_t>(static_cast<uint32_t>(b.value)));
}

} // namespace

// Takes one frame from client i and answers it over the model; the answer
// waits in round_.  False when the client is gone.
bool server::take_frame(size_t i, bool hung_up)
{
    client& c = clients_[i];
    alignas(8) unsigned char in[wire::max_request + 1];
    ssize_t n = recv(c.fd, in, sizeof in, MSG_TRUNC | MSG_DONTWAIT);
    if (n < 0)
        return errno == EAGAIN || errno == EINTR;
    // 0: an empty message, or the end of a client that hung up.
    if (n == 0 && hung_up)
        return false;
    if (n == 0) {
        pollfd p = {c.fd, POLLRDHUP, 0};
        if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))
            return false;
    }
    frames::context ctx = {model_, &stats_, xpon_host::uptime_seconds(), log::verbose};
    if (side_) {
        ctx.refused = [](void* t, uint32_t command) { return static_cast<side_task*>(t)->refused(command); };
        ctx.refused_ctx = side_;
        ctx.counters = [](void* t, unsigned char* out, size_t max) {
            return static_cast<side_task*>(t)->counters(out, max);
        };
        ctx.counters_ctx = side_;
    }
    frames::outcome res = frames::answer(ctx, in, static_cast<size_t>(n), c.out);
    char who[24];
    snprintf(who, sizeof who, "pid %u", c.pid);
    if (res.rejected)
        log::limited(&c.limits[bad_frame], who, kind_names[bad_frame], "bad frame from pid %u: %s", c.pid, res.note);
    else if (res.note[0] != '\0' && log::verbose)
        log::line("pid %u: %s", c.pid, res.note);
    else if (res.note[0] != '\0')
        log::limited(&c.limits[other_note], who, kind_names[other_note], "pid %u: %s", c.pid, res.note);
    wire::reply r;
    memcpy(&r, c.out, sizeof r);
    // A change that the side task cannot carry out fails, and the model is
    // back as it was: the state file never holds it.
    if (side_ && res.changes && r.rc >= 0) {
        message why;
        int rc = side_->settle(&why);
        if (rc < 0) {
            char request[128];
            describe_request(in, static_cast<size_t>(n), request, sizeof request);
            log::limited(&c.limits[other_note], who, kind_names[other_note], "pid %u: %s refused: %s", c.pid,
                         request, why.c_str());
            r.rc = rc;
            res.length = wire::build_reply(c.out, r.h.op, rc, 0);
        }
    }
    // The model says whether the frame changed what the state file holds.
    if (res.changes && first_change_ == SIZE_MAX)
        first_change_ = n_round_;
    round_[n_round_++] = {i, res.length, r.h.op, r.rc};
    return true;
}

// The round's changes reach the state file before any of its answers
// leave.  If they cannot, every change of the round is undone, and every
// answer from the round's first change on (reads too: they may have seen a
// change) becomes a failure; the answers before it saw only saved state.
void server::commit_round()
{
    if (first_change_ == SIZE_MAX)
        return;
    switch (persist()) {
    case saved::unchanged:
        return;
    case saved::written:
        if (log::verbose)
            log::line("state saved: one write for the %zu request%s of this round", n_round_,
                      n_round_ == 1 ? "" : "s");
        return;
    case saved::failed:
        break;
    }
    *model_ = *saved_;
    if (side_)
        side_->restored();
    for (size_t k = first_change_; k < n_round_; k++) {
        pending& p = round_[k];
        if (p.rc < 0)
            continue;
        p.rc = -EIO;
        p.length = wire::build_reply(clients_[p.client].out, p.op, -EIO, 0);
    }
}

void server::send_answers(size_t* gone, size_t* n_gone)
{
    for (size_t k = 0; k < n_round_; k++) {
        const pending& p = round_[k];
        client& c = clients_[p.client];
        if (send(c.fd, c.out, p.length, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
            log::line("client pid %u does not take its answer (%s); dropped", c.pid, strerror(errno));
            gone[(*n_gone)++] = p.client;
        }
    }
}

// Writes the state when it differs from what the file holds.  A failing
// save is logged once, until one succeeds again; while saves fail, the file
// may hold a change that was refused (its folder's sync failed after the
// rename), so every save is tried whole until one succeeds.
server::saved server::persist()
{
    if (state_path_.empty() || (!save_failing_ && memcmp(model_, saved_, sizeof(igmp_model)) == 0))
        return saved::unchanged;
    message error;
    if (!state::save(state_dir_, state_path_.c_str(), *model_, &error)) {
        if (!save_failing_)
            log::line("state not saved: %s; changes are refused until a save succeeds", error.c_str());
        save_failing_ = true;
        failed_saves_++;
        return saved::failed;
    }
    if (save_failing_)
        log::line("state saved again after %u failed save%s", failed_saves_, failed_saves_ == 1 ? "" : "s");
    save_failing_ = false;
    failed_saves_ = 0;
    *saved_ = *model_;
    return saved::written;
}

} // namespace xpond
