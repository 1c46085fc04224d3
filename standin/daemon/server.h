/* SPDX-License-Identifier: MIT */
// The service's server: the listening socket, the poll loop, the clients'
// credentials and how many of them are served, and the state file that
// every change reaches before its answer.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "igmp_model.h"
#include "wire.h"

namespace standin {

class server {
public:
    server(std::string socket_path, std::string state_path);
    ~server();
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    // Loads the state file, if any: false (with the reason logged) when it
    // is refused.
    bool load_state();

    // Binds and listens: false (logged) if the path is taken.
    bool listen_socket();

    // Serves until a signal arrives on signal_fd (a byte: its number) or
    // lifeline (if not -1) reaches its end; the exit status.
    int run(int signal_fd, int lifeline);

private:
    struct client {
        int fd;
        unsigned uid;
        unsigned pid;
    };

    void stop();
    void accept_client();
    void drop_client(int fd);
    unsigned pid_of(int fd) const;
    bool serve_client(int fd);
    void persist();

    std::string socket_path_;
    std::string state_path_;
    std::unique_ptr<igmp_model> model_;
    std::unique_ptr<igmp_model> saved_; // as last written to the state file
    int listen_fd_ = -1;
    ino_t socket_ino_ = 0;
    std::vector<client> clients_;
    wire::stats_body stats_{};
};

} // namespace standin
