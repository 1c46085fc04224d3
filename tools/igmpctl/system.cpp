// SPDX-License-Identifier: MIT
// igmpctl system: the settings of the module as a whole, and the clearing
// of the hardware entries.
#include "igmpctl.h"
#include "xpon_igmp.h"

// The group-number pair works only where the program enables it.
extern "C" int QXSUPPORT_IGMP_SET_GROUP_VAL;
int QXSUPPORT_IGMP_SET_GROUP_VAL = 1;

namespace igmpctl {

namespace {

// The named modes through their own functions.
int set_xpon_mode(int mode)
{
    if (mode == 1)
        return igmpONUSetGponMode();
    if (mode == 2)
        return igmp_set_epon_mode();
    return igmp_set_xpon_mode(mode);
}

// How igmpctl reads and writes each system setting: those that can be
// read and set, those only read, those only set.
struct setting {
    field f;
    int (*get)();
    int (*set)(int);
};

struct reading {
    field f;
    int (*get)();
};

struct writing {
    field f;
    int (*set)(int);
};

constexpr setting settings[] = {
    {sc::igmp_flag, igmp_get_igmp_flag, igmp_set_igmp_flag},
    {sc::xpon_mode, igmp_get_xpon_mode, set_xpon_mode},
    {sc::forwarding_mode, igmp_get_fwdmode, igmp_set_fwdmode},
    {sc::group_number, igmp_get_xpon_groupNum, igmp_set_xpon_groupNum},
    // Every user port at once; the library reports no failure of its own
    // here, but leaves the errno of a port's failed request.
    {sc::fast_leave, igmp_get_fastleave_ctc, igmp_set_fastleave_ctc},
};

constexpr reading readings[] = {
    {sc::onu_type, igmp_get_onu_type},
    {sc::fast_leave_ability, igmp_get_fastleave_ability},
};

constexpr writing writings[] = {
    {sc::debug, igmp_set_xpon_debug},
    {sc::downstream_bandwidth_control, igmp_set_xpon_ds_bw_ctrl},
    {sc::care_version, igmp_set_care_ver_dy_stalist},
};

constexpr bool tables_complete()
{
    for (field f : sc::system_record) {
        sc::access acc = sc::info(f).acc;
        if ((find(settings, f) != nullptr) != (acc == sc::access::rw) ||
            (find(readings, f) != nullptr) != (acc == sc::access::ro) ||
            (find(writings, f) != nullptr) != (acc == sc::access::wo))
            return false;
    }
    return true;
}
static_assert(tables_complete());

int (*getter(field f))()
{
    if (const setting* s = find(settings, f))
        return s->get;
    return find(readings, f)->get;
}

int (*setter(field f))(int)
{
    if (const setting* s = find(settings, f))
        return s->set;
    return find(writings, f)->set;
}

// The readable fields of the record, in its order.
struct readable {
    field f[sc::field_count];
    size_t n = 0;
    readable()
    {
        for (field g : sc::system_record)
            if (sc::info(g).acc != sc::access::wo)
                f[n++] = g;
    }
};

bool show(const command&)
{
    // Read whole, then shown.
    readable r;
    int v[sc::field_count];
    for (size_t i = 0; i < r.n; i++)
        if (!get(getter(r.f[i]), v[i]))
            return request_failed("failed", "reading %s", sc::info(r.f[i]).name());
    out_begin(r.f, r.n, layout::list);
    for (size_t i = 0; i < r.n; i++)
        out_word(v[i]);
    out_record_end();
    out_end();
    return true;
}

bool set(const command& c)
{
    for (int i = 0; i < c.nvalues; i++) {
        const value& v = c.values[i];
        if (!perform([&] { return setter(v.f)(static_cast<int>(static_cast<uint32_t>(v.n))); }))
            return request_failed("refused", v.f == sc::fast_leave ? "setting %s of ports 1-4" : "setting %s",
                                  sc::info(v.f).name());
    }
    return true;
}

bool check_set(command& c) { return c.nvalues > 0 || refuse("Nothing to set, try \"igmpctl system help\"."); }

bool clear_hw(const command&)
{
    return perform(igmp_clear_hw_entry) || request_failed("refused", "clearing the hardware entries");
}

bool clear_hw_drop(const command& c)
{
    int v = static_cast<int>(c.number(sc::value, 0));
    return perform([&] { return igmp_clear_hw_drop_entry(v); }) ||
           request_failed("refused", "clearing the hardware drop entries");
}

constexpr sc::field_list none{nullptr, 0};

constexpr command_def commands[] = {
    {"show", false, false, none, nullptr, 0, nullptr, show, "[show]", nullptr, system_statistics},
    {"set", false, true, sc::system_record, nullptr, 0, check_set, set, "set NAME VALUE...",
     "fast-leave sets immediate-leave of ports 1-4 and shows port 1's."},
    {"clear-hw-entries", false, true, none, nullptr, 0, nullptr, clear_hw, "clear-hw-entries"},
    {"clear-hw-drop-entries", false, true, sc::drop_value, nullptr, 0, nullptr, clear_hw_drop,
     "clear-hw-drop-entries [value N]"},
};

} // namespace

const object_def system_object = {"system", false, commands, sizeof commands / sizeof commands[0],
                                  "The module's system-wide settings."};

} // namespace igmpctl
