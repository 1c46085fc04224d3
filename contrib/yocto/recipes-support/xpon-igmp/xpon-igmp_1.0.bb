# SPDX-License-Identifier: MIT
SUMMARY = "Control library of the xPON IGMP snooping module"
DESCRIPTION = "libxpon_igmp.so.1 reads and writes the settings and tables of the \
gateway's IGMP snooping module with private ioctl requests on br0; igmpctl \
shows and changes them from the shell."
LICENSE = "MIT"
LIC_FILES_CHKSUM = "file://LICENSE;md5=080b7946dd217c8b9378d2f5de6c6c2d"

# The source: the project's repository, named with XPON_IGMP_GIT (host and
# path) and SRCREV in a distribution's configuration; or a checkout built
# through externalsrc, turned on in local.conf or by devtool (see
# docs/building.md), which needs neither.
XPON_IGMP_GIT ??= ""
SRC_URI = "${@'git://%s;protocol=https;branch=main' % d.getVar('XPON_IGMP_GIT') if d.getVar('XPON_IGMP_GIT') else ''}"
S = "${WORKDIR}/git"

inherit cmake pkgconfig systemd

# The units where this distribution's systemd looks for them.
EXTRA_OECMAKE = "-DBUILD_TESTING=OFF -DXPON_IGMP_SYSTEMD_SYSTEM_DIR=${systemd_system_unitdir} \
                 -DXPON_IGMP_SYSTEMD_USER_DIR=${systemd_user_unitdir}"

# service: xpon_igmpd and its shims; bridge (with service): the bridge
# agent, which needs libmnl (through pkg-config) and the kernel's options of
# contrib/kernel/xpon_igmpd-bridge.cfg (linux-yocto takes them from
# recipes-kernel/linux).
PACKAGECONFIG ??= "tools"
PACKAGECONFIG[tools] = "-DXPON_IGMP_TOOLS=ON,-DXPON_IGMP_TOOLS=OFF,scdoc-native"
PACKAGECONFIG[service] = "-DXPON_IGMP_SERVICE=ON,-DXPON_IGMP_SERVICE=OFF,scdoc-native"
PACKAGECONFIG[bridge] = "-DXPON_IGMP_BRIDGE=ON,-DXPON_IGMP_BRIDGE=OFF,libmnl"

# ${PN}: the library (libxpon_igmp.so.1); ${PN}-dev: the header, the .so
# link, the pkg-config file and the CMake package; ${PN}-staticdev: an
# archive; ${PN}-tools: igmpctl, its bash completion and xpon-igmp-check;
# ${PN}-service (PACKAGECONFIG service): xpon_igmpd, its preload shims,
# systemd units and the bridge agent's settings (bridge.conf, a conffile);
# ${PN}-doc: the manual pages.
PACKAGES =+ "${PN}-tools ${PN}-service"
FILES:${PN}-tools = "${bindir}/igmpctl ${bindir}/xpon-igmp-check ${datadir}/bash-completion"
FILES:${PN}-service = "${bindir}/xpon_igmpd ${libdir}/xpon_igmp ${systemd_system_unitdir} ${systemd_user_unitdir} \
                       ${sysconfdir}/xpon_igmp"
CONFFILES:${PN}-service = "${sysconfdir}/xpon_igmp/bridge.conf"
# The bridge agent's unit, enabled once bridge.conf names the bridge
# (SYSTEMD_AUTO_ENABLE:${PN}-service = "enable" in a bbappend that installs
# it).
SYSTEMD_PACKAGES = "${@bb.utils.contains('PACKAGECONFIG', 'service', '${PN}-service', '', d)}"
SYSTEMD_SERVICE:${PN}-service = "xpon_igmpd-bridge.service"
SYSTEMD_AUTO_ENABLE:${PN}-service = "disable"
# The shims are preloaded by name, never linked against: no -dev package
# for their .so names.
INSANE_SKIP:${PN}-service += "dev-so"
