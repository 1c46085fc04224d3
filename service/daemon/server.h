/* SPDX-License-Identifier: MIT */
// The service's server: the listening socket, the poll loop, the clients'
// credentials and how many of them are served, and the state file that
// every change reaches before its answer leaves.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "igmp_model.h"
#include "log.h"
#include "wire.h"

namespace standin {

// What the loop serves beside its clients (the bridge agent): descriptors
// polled with theirs, a timeout, and a turn after each round.
class side_task {
public:
    static constexpr size_t max_fds = 8;
    virtual size_t fds(struct pollfd* out) = 0; // at most max_fds
    virtual int timeout_ms() = 0;               // -1: none
    virtual void serve(const struct pollfd* fds, size_t n) = 0;

protected:
    ~side_task() = default;
};

class server {
public:
    // At most this many clients at once, at most per_process of them from
    // one process and at most per_user from one user other than root, so
    // that no single process can fill the table, and no user's processes
    // can take the last slots, which only root's get.
    static constexpr size_t max_clients = 256;
    static constexpr size_t per_process = 16;
    static constexpr size_t per_user = 240;
    static_assert(per_process < per_user && per_user < max_clients);

    server(std::string socket_path, std::string state_path);
    ~server();
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    // Loads the state file, if any, and removes what a save cut short left
    // beside it: false (with the reason logged) when the file is refused.
    bool load_state();

    // Binds and listens: false (logged) if the path is taken.
    bool listen_socket();

    // The model, for a side task that works on it; and the side task.
    igmp_model& model() { return *model_; }
    void serve_beside(side_task* t) { side_ = t; }

    // Serves until SIGTERM or SIGINT arrives on signal_fd (a byte: the
    // signal's number; SIGHUP reopens the log) or lifeline (if not -1)
    // reaches its end; the exit status.
    int run(int signal_fd, int lifeline);

private:
    // What the log says of one client is limited per kind: its bad frames,
    // and its other notes (joins and leaves; with -v every request is
    // logged and only bad frames are limited).
    enum note_kind { bad_frame, other_note, note_kinds };
    struct client {
        int fd;
        unsigned uid;
        unsigned pid;
        std::vector<unsigned char> out; // its answer of this round
        log::rate_limit limits[note_kinds];
    };
    // An answer of this round, held until the round's changes are on disk.
    struct pending {
        size_t client;
        size_t length;
        uint16_t op;
        int rc;
    };

    void stop();
    void accept_clients();
    bool take_frame(size_t i, bool hung_up);
    void commit_round();
    void send_answers(std::vector<size_t>* gone);
    enum class saved { unchanged, written, failed };
    saved persist();
    void on_hangup();
    void drop_client(size_t i);

    std::string socket_path_;
    std::string state_path_;
    std::unique_ptr<igmp_model> model_;
    std::unique_ptr<igmp_model> saved_; // as last written to the state file
    int listen_fd_ = -1;
    ino_t socket_ino_ = 0;
    std::vector<client> clients_;
    std::vector<pending> round_;
    size_t first_change_ = 0; // in round_; round_.size() when none
    bool save_failing_ = false;
    unsigned failed_saves_ = 0;
    wire::stats_body stats_{};
    log::rate_limit refusals_; // of connections, whoever asks
    side_task* side_ = nullptr;
};

} // namespace standin
