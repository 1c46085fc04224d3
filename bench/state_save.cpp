// SPDX-License-Identifier: MIT
// The service's save of its state file beside the plainest durable save of
// the same bytes (write, fsync, rename, fsync of the folder), alternating
// round by round in one run so that both meet the same disk: the ratio of
// their times (plain / service, 1.0: as fast as the plain one) per pair,
// its minimum and median.  Printed, never asserted.
//   state_save [ROUNDS] [FOLDER]
// The files go to a fresh folder in FOLDER (default $TMPDIR, else /var/tmp),
// which should be on the disk that a real service would use.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "igmp_model.h"
#include "state_file.h"

namespace {

namespace state = xpond::state;

double now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

bool plain_save(const std::string& folder, const std::string& path, const unsigned char* bytes, size_t n)
{
    const std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = write(fd, bytes, n) == static_cast<ssize_t>(n) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok && rename(tmp.c_str(), path.c_str()) == 0;
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = ok && dir >= 0 && fsync(dir) == 0;
    if (dir >= 0)
        close(dir);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? atoi(argv[1]) : 200;
    const char* base = argc > 2 ? argv[2] : getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "/var/tmp";
    std::string folder = std::string(base) + "/state_save.XXXXXX";
    if (rounds < 1 || mkdtemp(folder.data()) == nullptr) {
        perror("state_save: folder");
        return 1;
    }
    const std::string ours = folder + "/service.state", theirs = folder + "/plain.state";

    // A state that changes every round, as each save's would.
    auto m = std::make_unique<igmp_model>();
    igmp_model_reset(m.get());
    std::vector<unsigned char> bytes(state::max_file_size);
    size_t n = 0;
    std::vector<double> ratio;
    double t_ours = 0, t_plain = 0;
    xpond::message error;
    for (int r = 0; r < rounds; r++) {
        m->sys.onu_type = r;
        n = state::encode(*m, bytes.data());
        // Which goes first alternates too, so that neither always meets
        // the disk right after the other's sync.
        double spent[2];
        for (int k = 0; k < 2; k++) {
            const bool service_turn = (k == 0) == (r % 2 == 0);
            double a = now();
            bool ok = service_turn ? state::save(ours.c_str(), *m, &error)
                                   : plain_save(folder, theirs, bytes.data(), n);
            spent[service_turn ? 0 : 1] = now() - a;
            if (!ok) {
                fprintf(stderr, "state_save: %s\n", service_turn ? error.c_str() : strerror(errno));
                return 1;
            }
        }
        const double b = spent[0], c = spent[1];
        t_ours += b;
        t_plain += c;
        ratio.push_back(c / b);
    }
    unlink(ours.c_str());
    unlink(theirs.c_str());
    rmdir(folder.c_str());
    std::sort(ratio.begin(), ratio.end());
    printf("%d saves of %zu bytes each in %s: the service's %.3f ms, plain %.3f ms on average\n", rounds, n, base,
           1e3 * t_ours / rounds, 1e3 * t_plain / rounds);
    printf("plain / service per round: minimum %.3f, median %.3f (target: at least 0.9)\n", ratio.front(),
           ratio[ratio.size() / 2]);
    return 0;
}
