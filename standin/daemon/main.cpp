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
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "cli.h"
#include "control.h"
#include "log.h"
#include "server.h"
#include "wire.h"

namespace {

using namespace standin;

int signal_pipe[2] = {-1, -1};

void on_signal(int sig)
{
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    (void)!write(signal_pipe[1], &b, 1);
    errno = saved;
}

int serve(const std::string& socket_path, const cli::serve_options& o)
{
    log::verbose = o.verbose;
    if (pipe2(signal_pipe, O_CLOEXEC) < 0) {
        log::line("pipe: %s", strerror(errno));
        return 1;
    }
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // Detached: the parent returns once the child listens, and prints its pid.
    int ready_fd = o.ready_fd;
    int ready_pipe[2] = {-1, -1};
    if (o.detach) {
        if (pipe2(ready_pipe, O_CLOEXEC) < 0) {
            log::line("pipe: %s", strerror(errno));
            return 1;
        }
        pid_t child = fork();
        if (child < 0) {
            log::line("fork: %s", strerror(errno));
            return 1;
        }
        if (child > 0) {
            close(ready_pipe[1]);
            char b;
            if (read(ready_pipe[0], &b, 1) != 1)
                return 1; // the child said why on standard error
            printf("%d\n", static_cast<int>(child));
            return 0;
        }
        close(ready_pipe[0]);
        setsid();
        ready_fd = ready_pipe[1];
    }

    auto srv = std::make_unique<server>(socket_path, o.state);
    if (!srv->load_state() || !srv->listen_socket())
        return 1;
    if (o.detach) {
        // Nothing of the caller's terminal or pipes is held but standard error.
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            close(null);
        }
    }
    if (ready_fd >= 0) {
        (void)!write(ready_fd, "ready\n", 6);
        close(ready_fd);
    }
    return srv->run(signal_pipe[0], o.lifeline);
}

} // namespace

int main(int argc, char** argv)
{
    cli::invocation inv = cli::parse(argc, argv);
    fputs(inv.out.c_str(), stdout);
    fputs(inv.err.c_str(), stderr);
    if (inv.what == cli::action::exit)
        return inv.status;

    std::string path = inv.socket;
    if (path.empty()) {
        char buf[sizeof(sockaddr_un{}.sun_path)];
        if (!wire::socket_path(buf, sizeof buf)) {
            fprintf(stderr, "xpon_igmpd: the socket path is too long\n");
            return 1;
        }
        path = buf;
    }
    switch (inv.what) {
    case cli::action::serve:
        return serve(path, inv.serve);
    case cli::action::send:
        return control::send(path, inv.op, inv.body.data(), inv.body.size(), inv.name.c_str());
    case cli::action::dump:
        return control::dump(path, inv.compact);
    case cli::action::stats:
        return control::stats(path);
    case cli::action::exit:
        break;
    }
    return inv.status;
}
