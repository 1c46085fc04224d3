// SPDX-License-Identifier: MIT
// xpon_igmpd: the module's state as a service, and the bridge agent.  One
// module state for every process of the machine, reached through the
// forwarding shim (libxpon_igmp_service.so) as the kernel's module would be
// reached through its ioctl, and a control side for the shell: joins and leaves of
// simulated clients, counters, the ONU type, a dump of the whole state.
//
//   xpon_igmpd [-s SOCKET] serve [--state FILE] [--log FILE | --syslog] [--pidfile FILE] [--detach]
//                                [--ready-fd N] [--exit-with-fd N] [-v]
//   xpon_igmpd [-s SOCKET] join|leave --port P --vlan V --group G [--source S] --client C
//   xpon_igmpd [-s SOCKET] counter --port P NAME VALUE
//   xpon_igmpd [-s SOCKET] onu-type TYPE
//   xpon_igmpd [-s SOCKET] dump | stats
//
// Under systemd it tells its readiness (Type=notify) and serves on the
// socket that a .socket unit passes, if one does.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "cli.h"
#include "control.h"
#include "log.h"
#include "own_file.h"
#include "server.h"
#include "systemd.h"
#ifdef XPON_IGMP_BRIDGE
#include "bridge_agent.h"
#include "labels.h"
#endif
#include "wire.h"

namespace {

using namespace xpond;

int signal_pipe[2] = {-1, -1};

void on_signal(int sig)
{
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    (void)!write(signal_pipe[1], &b, 1);
    errno = saved;
}

// The pid file: written once the service's pid is known, removed at the
// end if it still names this process; both through its folder, opened once.
int pid_folder = -1;

bool write_pidfile(const char* path)
{
    message error;
    int fd = open_own_file(&pid_folder, path, "pid file", false, 0644, &error);
    if (fd < 0) {
        log::line("%s", error.c_str());
        return false;
    }
    char text[24];
    int n = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    bool ok = write(fd, text, static_cast<size_t>(n)) == n;
    if (close(fd) != 0 || !ok) {
        log::line("cannot write the pid file %s: %s", path, strerror(errno));
        unlinkat(pid_folder, base_name(path), 0);
        return false;
    }
    return true;
}

void remove_pidfile(const char* path)
{
    char text[24] = {};
    const char* name = base_name(path);
    int fd = openat(pid_folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n > 0 && atoi(text) == static_cast<int>(getpid()))
        unlinkat(pid_folder, name, 0);
}

// Tells systemd (when it started the service); a failure is logged.
void tell_systemd(const char* state)
{
    message why;
    if (!systemd::notify(state, &why))
        log::line("%s", why.c_str());
}

#ifdef XPON_IGMP_BRIDGE
// The bridge agent beside the clients.
struct bridge_side final : side_task {
    xpon_bridge::bridge_agent* agent = nullptr;
    size_t fds(pollfd* out) override { return agent->fds(out); }
    int timeout_ms() override { return agent->timeout_ms(); }
    void serve(const pollfd* f, size_t n) override { agent->serve(f, n); }
    bool save_soon() override { return agent->record_wanted(); }
    void restored() override { agent->restored(); }
    const char* refused(uint32_t command) override { return xpon_bridge::refused_reason(command); }
    // The names, then the table's rows (the stats answer's layout).
    size_t counters(unsigned char* out, size_t) override
    {
        namespace xb = xpon_bridge;
        const xb::counter_table& t = agent->logic().stats();
        static_assert(sizeof xb::counter_names == xb::n_counters * wire::counter_name &&
                      sizeof t.n == xb::n_counters * wire::counter_places * sizeof(uint32_t) &&
                      xb::n_counters <= wire::max_counters);
        memcpy(out, xb::counter_names, sizeof xb::counter_names);
        memcpy(out + sizeof xb::counter_names, t.n, sizeof t.n);
        return xb::n_counters;
    }
    int settle(message* why) override
    {
        xpon_bridge::bridge_error err;
        int rc = agent->settle(&err);
        if (rc < 0)
            why->add(err.text);
        return rc;
    }
};
#endif

// The bridge options, checked before anything starts: false (said) when
// they are wrong or the build has no bridge backend.
bool bridge_options(const cli::serve_options& o)
{
    if (o.bridge == nullptr) {
        if (o.n_ports != 0 || o.uplink != nullptr) {
            fprintf(stderr, "xpon_igmpd: --port and --uplink need --bridge\n");
            return false;
        }
        return true;
    }
#ifdef XPON_IGMP_BRIDGE
    xpon_bridge::bridge_config c{};
    const char* bad = xpon_bridge::check_ifname(o.bridge);
    for (size_t i = 0; !bad && i < o.n_ports; i++)
        bad = xpon_bridge::parse_port_option(c, o.ports[i]);
    if (!bad && o.uplink != nullptr)
        bad = xpon_bridge::check_ifname(o.uplink);
    if (!bad && o.n_ports == 0)
        bad = "no --port given";
    if (!bad) {
        snprintf(c.bridge, sizeof c.bridge, "%s", o.bridge);
        snprintf(c.uplink, sizeof c.uplink, "%s", o.uplink ? o.uplink : "");
        bad = xpon_bridge::check_names(c);
    }
    if (bad) {
        fprintf(stderr, "xpon_igmpd: bridge options: %s\n", bad);
        return false;
    }
    return true;
#else
    fprintf(stderr, "xpon_igmpd: --bridge: this build has no bridge backend (libmnl)\n");
    return false;
#endif
}

int serve(const char* socket_path, int passed_fd, const cli::serve_options& o)
{
    if (!bridge_options(o))
        return 2;
    log::verbose = o.verbose;
    // The log first, so that a log that cannot be opened is said where the
    // caller sees it.  Detached, the log is a file or syslog.
    if (o.log != nullptr) {
        message error;
        if (!log::to_file(o.log, &error)) {
            fprintf(stderr, "xpon_igmpd: %s\n", error.c_str());
            return 1;
        }
    } else if (o.syslog || o.detach) {
        log::to_syslog();
    }
    // If the service does not start, the caller sees why on standard error
    // (whatever logs elsewhere is kept until it listens).
    log::hold();
    struct release_at_end {
        bool started = false;
        ~release_at_end() { log::release(started ? -1 : 2); }
    } caller;

    if (pipe2(signal_pipe, O_CLOEXEC) < 0) {
        log::line("pipe: %s", strerror(errno));
        return 1;
    }
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // Detached: the parent returns once the child listens, and prints its pid.
    int ready_fd = o.ready_fd;
    int ready_pipe[2] = {-1, -1};
    if (o.detach) {
        if (pipe2(ready_pipe, O_CLOEXEC) < 0) {
            log::line("pipe: %s", strerror(errno));
            return 1;
        }
        fflush(stdout);
        pid_t child = fork();
        if (child < 0) {
            log::line("fork: %s", strerror(errno));
            return 1;
        }
        if (child > 0) {
            close(ready_pipe[1]);
            char b;
            caller.started = true; // the child says why itself
            if (read(ready_pipe[0], &b, 1) != 1)
                return 1;
            printf("%d\n", static_cast<int>(child));
            return 0;
        }
        close(ready_pipe[0]);
        setsid();
        ready_fd = ready_pipe[1];
    }

    if (o.pidfile != nullptr && !write_pidfile(o.pidfile))
        return 1;
    server srv(socket_path, o.state);
    bool listening = srv.load_state();
    if (listening && passed_fd >= 0)
        srv.adopt_socket(passed_fd);
    else if (listening)
        listening = srv.listen_socket();
    if (!listening) {
        if (o.pidfile != nullptr)
            remove_pidfile(o.pidfile);
        return 1;
    }
    if (o.detach) {
        // Nothing of the caller's terminal or pipes stays open: standard
        // input and output go to /dev/null, standard error to the log file
        // (or /dev/null with syslog).
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        int err = log::file_descriptor() >= 0 ? log::file_descriptor() : null;
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(err, 2);
            close(null);
        }
    }
    caller.started = true;
    log::release(-1);
#ifdef XPON_IGMP_BRIDGE
    // The agent works on the model the server loaded; it is big and lives
    // as long as the process.
    static xpon_bridge::bridge_config bc;
    static bridge_side side;
    if (o.bridge != nullptr) {
        snprintf(bc.bridge, sizeof bc.bridge, "%s", o.bridge);
        snprintf(bc.uplink, sizeof bc.uplink, "%s", o.uplink != nullptr ? o.uplink : "");
        for (size_t i = 0; i < o.n_ports; i++)
            xpon_bridge::parse_port_option(bc, o.ports[i]);
        static xpon_bridge::bridge_agent agent(bc, srv.model(), log::line);
        if (!agent.start())
            return 1;
        side.agent = &agent;
        srv.serve_beside(&side, wire::backend_bridge);
    }
#endif
    // Ready once everything serves: with --bridge, once the agent manages
    // its ports (systemd's Type=notify, and a detached start, wait so long).
    tell_systemd("READY=1\nSTATUS=serving");
    if (ready_fd >= 0) {
        (void)!write(ready_fd, "ready\n", 6);
        close(ready_fd);
    }
    int status = srv.run(signal_pipe[0], o.lifeline);
    tell_systemd("STOPPING=1");
#ifdef XPON_IGMP_BRIDGE
    if (side.agent)
        side.agent->stop();
#endif
    if (o.pidfile != nullptr)
        remove_pidfile(o.pidfile);
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    cli::invocation inv = cli::parse(argc, argv);
    fputs(inv.out.c_str(), stdout);
    fputs(inv.err.c_str(), stderr);
    if (inv.what == cli::action::exit)
        return inv.status;

    // A socket passed by systemd is served as it is: no path to make.
    int passed = -1;
    if (inv.what == cli::action::serve) {
        message why;
        passed = systemd::listen_socket(&why);
        if (passed == -2) {
            fprintf(stderr, "xpon_igmpd: %s\n", why.c_str());
            return 1;
        }
    }
    // The default socket's folder is made by the service, and checked by
    // the service and its clients alike.
    const char* path = inv.socket;
    char default_path[sizeof(sockaddr_un{}.sun_path)] = "";
    if (path == nullptr && passed < 0) {
        char why[256];
        if (!wire::socket_path(default_path, sizeof default_path, inv.what == cli::action::serve, why, sizeof why)) {
            fprintf(stderr, "xpon_igmpd: %s\n", why);
            return 1;
        }
    }
    if (path == nullptr)
        path = default_path;
    switch (inv.what) {
    case cli::action::serve:
        return serve(path, passed, inv.serve);
    case cli::action::send:
        return control::send(path, inv.op, inv.body, inv.body_len, inv.name);
    case cli::action::dump:
        return control::dump(path, inv.compact);
    case cli::action::stats:
        return control::stats(path);
    case cli::action::exit:
        break;
    }
    return inv.status;
}
