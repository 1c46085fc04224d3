// SPDX-License-Identifier: MIT
// The poll loop of the service: one thread, each frame answered to its end
// before the next, as the kernel answers one ioctl at a time.
#include "server.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "../host/host.h"
#include "frames.h"
#include "log.h"
#include "state_file.h"

namespace standin {

// Keeps one module state in memory and answers clients' frames from a single poll loop, saving the
// state whenever it differs from the last saved copy. The owner calls load_state(),
// listen_socket() and run() in that order. run() admits peers through accept_client(), hands
// readable ones to serve_client() and removes finished ones with drop_client(). All of this
// happens on the calling thread, so the model, the client list and the counters need no lock.
// saved_ starts as a copy of the reset model, so an untouched state causes no write.
server::server(std::string socket_path, std::string state_path)
    : socket_path_(std::move(socket_path)), state_path_(std::move(state_path)),
      model_(std::make_unique<igmp_model>()), saved_(std::make_unique<igmp_model>())
{
    igmp_model_reset(model_.get());
    *saved_ = *model_;
}

server::~server() = default;

// state::load() fills the model only on success, so an absent file leaves the reset model in
// place. A refused file stops the start, which also keeps it from being overwritten by a later
// save.
bool server::load_state()
{
    if (state_path_.empty())
        return true;
    std::string error;
    switch (state::load(state_path_.c_str(), model_.get(), &error)) {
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
    return true;
}

bool server::listen_socket()
{
    sockaddr_un addr{};
    // The terminating zero must fit too: with Linux's 108-byte sun_path the longest path is 107
    // characters.
    if (socket_path_.size() >= sizeof addr.sun_path) {
        log::line("socket path too long: %s", socket_path_.c_str());
        return false;
    }
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.size() + 1);

    struct stat st;
    // lstat judges the name itself, so a symbolic link counts as something other than a socket and
    // is left alone.
    if (lstat(socket_path_.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            log::line("%s exists and is not a socket; not touching it", socket_path_.c_str());
            return false;
        }
        const char* why = "";
        // Connecting tells a live service from a leftover file. EACCES also counts as taken, since
        // it does not show that the socket is dead; other failures lead to the unlink below.
        int probe = wire::connect_service(socket_path_.c_str(), &why);
        if (probe >= 0 || probe == -EACCES) {
            if (probe >= 0)
                close(probe);
            log::line("a service already listens on %s", socket_path_.c_str());
            return false;
        }
        unlink(socket_path_.c_str()); // left behind by a service that died
    }

    listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        log::line("socket: %s", strerror(errno));
        return false;
    }
    // Owner-only from the first moment: whoever reaches the socket
    // changes the gateway's multicast state.
    mode_t old = umask(0177);
    // bind creates the file under the mask set above: 0777 without 0177 leaves 0600. The mask
    // belongs to the whole process, so it is restored right after, on failure too.
    int rc = bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int err = errno;
    umask(old);
    if (rc < 0) {
        log::line("cannot bind %s: %s", socket_path_.c_str(), strerror(err));
        return false;
    }
    chmod(socket_path_.c_str(), 0600);
    // Remembered so that stop() removes the file only while it is still the one made here.
    if (stat(socket_path_.c_str(), &st) == 0)
        socket_ino_ = st.st_ino;
    if (listen(listen_fd_, 64) < 0) {
        log::line("listen: %s", strerror(errno));
        return false;
    }
    log::line("listening on %s", socket_path_.c_str());
    return true;
}

int server::run(int signal_fd, int lifeline)
{
    for (;;) {
        // Rebuilt on each turn because clients come and go. Slots 0 to 2 are fixed as signal,
        // listener and lifeline, and clients start at 3, which the loop below relies on.
        std::vector<pollfd> fds;
        fds.push_back({signal_fd, POLLIN, 0});
        fds.push_back({listen_fd_, POLLIN, 0});
        fds.push_back({lifeline, POLLIN, 0}); // poll skips a negative descriptor
        for (const client& c : clients_)
            fds.push_back({c.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            // A signal can interrupt poll itself. Its handler has written to the pipe by then, so
            // the next turn finds the byte.
            if (errno == EINTR)
                continue;
            log::line("poll: %s", strerror(errno));
            return 1;
        }
        if (fds[0].revents & POLLIN) {
            unsigned char sig = 0;
            (void)!read(signal_fd, &sig, 1);
            log::line("signal %d: stopping", sig);
            stop();
            return 0;
        }
        if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) {
            char b;
            // Bytes arriving on the lifeline are read and ignored; only its end or a read error
            // stops the service.
            if (read(lifeline, &b, 1) <= 0) {
                log::line("descriptor %d closed: stopping", lifeline);
                stop();
                return 0;
            }
        }
        if (fds[1].revents & POLLIN)
            accept_client();
        // Serve the clients that were polled; a closed one is dropped.
        std::vector<int> gone;
        // Goes through the polled list, so a client accepted in this turn waits for the next one.
        // Drops are put off until the loop is over, so no descriptor number is closed and reused
        // while the list still names it.
        for (size_t i = 3; i < fds.size(); i++)
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
                if (!serve_client(fds[i].fd))
                    gone.push_back(fds[i].fd);
        for (int fd : gone)
            drop_client(fd);
    }
}

void server::stop()
{
    for (const client& c : clients_)
        close(c.fd);
    clients_.clear();
    close(listen_fd_);
    struct stat st;
    // If another socket has since taken the path, its inode differs and it stays.
    if (stat(socket_path_.c_str(), &st) == 0 && st.st_ino == socket_ino_)
        unlink(socket_path_.c_str());
    // Gives a save that failed earlier one more try, as saved_ still differs from the model then.
    persist();
}

void server::accept_client()
{
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return;
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies the peer's credentials, so the client cannot choose them. Only the
    // service's own effective user and root get through.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0 || (cred.uid != geteuid() && cred.uid != 0)) {
        log::line("refused a client of uid %u (pid %u): only uid %u and root are served",
                  static_cast<unsigned>(cred.uid), static_cast<unsigned>(cred.pid), static_cast<unsigned>(geteuid()));
        stats_.refused++;
        close(fd);
        return;
    }
    // With 256 clients connected the next one is closed at once. Neither counter moves: refused
    // counts credential refusals only.
    if (clients_.size() >= 256) {
        log::line("too many clients; refused pid %u", static_cast<unsigned>(cred.pid));
        close(fd);
        return;
    }
    // Counts clients admitted since the start, not those connected now; drop_client() does not
    // lower it.
    stats_.clients++;
    clients_.push_back({fd, static_cast<unsigned>(cred.uid), static_cast<unsigned>(cred.pid)});
    if (log::verbose)
        log::line("client pid %u connected", static_cast<unsigned>(cred.pid));
}

void server::drop_client(int fd)
{
    for (size_t i = 0; i < clients_.size(); i++)
        if (clients_[i].fd == fd) {
            if (log::verbose)
                log::line("client pid %u gone", clients_[i].pid);
            close(fd);
            clients_.erase(clients_.begin() + static_cast<long>(i));
            // The erase has shifted the vector, so the search must end here.
            return;
        }
}

unsigned server::pid_of(int fd) const
{
    for (const client& c : clients_)
        if (c.fd == fd)
            return c.pid;
    return 0;
}

// False asks run() to drop the client. A rejected frame does not do that by itself: it is logged
// and still gets its answer.
bool server::serve_client(int fd)
{
    alignas(8) unsigned char in[wire::max_request + 1];
    // MSG_TRUNC returns the frame's real length even when it exceeds the buffer, so an overlong
    // frame is not mistaken for a shorter one. n may therefore be larger than the bytes actually
    // held in the buffer.
    ssize_t n = recv(fd, in, sizeof in, MSG_TRUNC | MSG_DONTWAIT);
    if (n < 0)
        return errno == EAGAIN || errno == EINTR;
    if (n == 0)
        return false;
    alignas(8) unsigned char out[wire::max_reply];
    frames::context ctx = {model_.get(), &stats_, uptime_seconds(), log::verbose};
    frames::outcome res = frames::answer(ctx, in, static_cast<size_t>(n), out);
    if (res.rejected)
        log::line("bad frame from pid %u: %s", pid_of(fd), res.note);
    else if (res.note[0] != '\0')
        log::line("pid %u: %s", pid_of(fd), res.note);
    // The state reaches the disk before the client hears of the change.
    persist();
    // A client that does not read its answers fills its socket buffer and is dropped, because
    // waiting for it would hold up everyone else.
    if (send(fd, out, res.length, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
        log::line("client pid %u does not take its answer (%s); dropped", pid_of(fd), strerror(errno));
        return false;
    }
    return true;
}

void server::persist()
{
    // Comparing the raw bytes means that a request which changes nothing costs no disk write.
    // After a failed save saved_ keeps its old content, so the next call tries again.
    if (state_path_.empty() || memcmp(model_.get(), saved_.get(), sizeof(igmp_model)) == 0)
        return;
    std::string error;
    if (!state::save(state_path_.c_str(), *model_, &error)) {
        log::line("state not saved: %s", error.c_str());
        return;
    }
    *saved_ = *model_;
}

} // namespace standin
