// SPDX-License-Identifier: MIT
// xpon_igmpd's command line: argv from the input (arguments separated by
// NUL bytes).  A command line is refused with status 2 and a reason that
// names the program, or it is understood; a control command that is
// understood makes a frame that the service takes as one (never refused as
// malformed), answered over a fresh module state.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "cli.h"
#include "fuzz_argv.h"
#include "frames.h"
#include "igmp_model.h"
#include "wire.h"

namespace {

[[noreturn]] void breach(const char* what, const std::string& detail)
{
    fprintf(stderr, "command line: %s: %s\n", what, detail.c_str());
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    namespace cli = xpond::cli;
    namespace wire = xpond::wire;
    fuzz_argv args("xpon_igmpd", data, size, 24);

    cli::invocation inv = cli::parse(args.argc(), args.argv());
    switch (inv.what) {
    case cli::action::exit:
        if (inv.status == 2 ? strncmp(inv.err.c_str(), "xpon_igmpd: ", 12) != 0 : inv.status != 0)
            breach("an exit without its reason", std::to_string(inv.status) + " " + inv.err.c_str());
        break;
    case cli::action::send: {
        static igmp_model* m = new igmp_model;
        igmp_model_reset(m);
        wire::stats_body stats{};
        unsigned char in[wire::max_request];
        size_t n = wire::build_frame(in, sizeof in, inv.op, inv.body, inv.body_len);
        if (n == 0)
            breach("a frame that does not fit", inv.name);
        static unsigned char out[wire::max_reply];
        xpond::frames::context ctx = {m, &stats, 100, false};
        xpond::frames::outcome res = xpond::frames::answer(ctx, in, n, out);
        if (res.rejected)
            breach("the service refuses the frame of a command line it took", res.note);
        break;
    }
    case cli::action::serve:
        if (inv.serve.ready_fd < -1 || inv.serve.lifeline < -1)
            breach("a negative descriptor", "");
        break;
    case cli::action::dump:
    case cli::action::stats:
        break;
    }
    return 0;
}
