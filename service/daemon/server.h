/* SPDX-License-Identifier: MIT */
// The service's server: the listening socket, the poll loop, the clients'
// credentials and how many of them are served, and the state file that
// every change reaches before its answer leaves.
#pragma once

#include <limits.h>
#include <poll.h>
#include <stddef.h>
#include <sys/types.h>

#include "igmp_model.h"
#include "log.h"
#include "text.h"
#include "wire.h"

namespace xpond {

// What the loop serves beside its clients (the bridge agent): descriptors
// polled with theirs, a timeout, a turn after each round, and a word on
// each request that changed saved state.
class side_task {
public:
    static constexpr size_t max_fds = 8;
    virtual size_t fds(struct pollfd* out) = 0; // at most max_fds
    virtual int timeout_ms() = 0;               // -1: none
    virtual void serve(const struct pollfd* fds, size_t n) = 0;
    // Called after a request that changed saved state succeeded, before its
    // answer is queued: 0, or a negative errno when the change cannot be
    // carried out (the bridge refused it).  Then the side task has put the
    // model back as it was before the request and says why in `why`, and
    // the request fails with that errno, as a module's refusal would.
    virtual int settle(message* why) = 0;
    // After serve: whether the side task changed saved state that should
    // reach the file within a second (else the next round's save or the
    // one at stop carries it).
    virtual bool save_soon() = 0;
    // The model was put back as the state file holds it (a save failed and
    // the round's changes were undone): what the side task had written into
    // it since the last save is to be written again, and the library's
    // undone changes are not to be followed.
    virtual void restored() {}
    // Why a library command is refused before the model sees it (answered
    // EOPNOTSUPP), or nullptr.
    virtual const char* refused(uint32_t command)
    {
        (void)command;
        return nullptr;
    }
    // Its counters for the stats answer: n names, then n rows, at most max
    // (wire::counters_head) into out; n.
    virtual size_t counters(unsigned char* out, size_t max)
    {
        (void)out;
        (void)max;
        return 0;
    }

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

    // state_path may be null: no state file.
    server(const char* socket_path, const char* state_path);
    ~server();
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    // Loads the state file, if any, and removes what a save cut short left
    // beside it: false (with the reason logged) when the file is refused.
    bool load_state();

    // Binds and listens: false (logged) if the path is taken.
    bool listen_socket();
    // Serves on a socket that already listens (passed by systemd), which
    // is left in place at the end.
    void adopt_socket(int fd);

    // The model (once load_state has made it), for a side task that works
    // on it; and the side task, with the backend that the stats answer
    // names (the dump shows it).
    igmp_model& model() { return *model_; }
    void serve_beside(side_task* t, wire::backend b)
    {
        side_ = t;
        stats_.backend = b;
    }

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
        unsigned char* out; // its answer of this round (wire::max_reply bytes)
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
    void send_answers(size_t* gone, size_t* n_gone);
    enum class saved { unchanged, written, failed };
    saved persist();
    void on_hangup();
    void drop_client(size_t i);

    text<PATH_MAX> socket_path_; // bind refuses what sun_path cannot hold
    text<PATH_MAX> state_path_;
    int state_dir_ = -1; // its folder, opened by the load (state::load)
    igmp_model* model_ = nullptr;
    igmp_model* saved_ = nullptr; // as last written to the state file
    int listen_fd_ = -1;
    bool adopted_ = false;
    ino_t socket_ino_ = 0;
    client clients_[max_clients] = {};
    size_t n_clients_ = 0;
    pending round_[max_clients] = {};
    size_t n_round_ = 0;
    size_t first_change_ = 0; // in round_; SIZE_MAX when none
    bool save_failing_ = false;
    unsigned failed_saves_ = 0;
    wire::stats_body stats_{};
    log::rate_limit refusals_; // of connections, whoever asks
    side_task* side_ = nullptr;
    bool side_save_due_ = false; // the side task's change, saved at side_save_at_
    uint32_t side_save_at_ = 0;  // the bridge agent's clock (clock.h)
};

} // namespace xpond
