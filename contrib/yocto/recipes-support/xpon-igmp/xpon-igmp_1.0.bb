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

inherit cmake

EXTRA_OECMAKE = "-DBUILD_TESTING=OFF"

PACKAGECONFIG ??= "tools"
PACKAGECONFIG[tools] = "-DXPON_IGMP_TOOLS=ON,-DXPON_IGMP_TOOLS=OFF,scdoc-native"
PACKAGECONFIG[service] = "-DXPON_IGMP_SERVICE=ON,-DXPON_IGMP_SERVICE=OFF,scdoc-native"

# ${PN}: the library (libxpon_igmp.so.1); ${PN}-dev: the header, the .so
# link, the pkg-config file and the CMake package; ${PN}-staticdev: an
# archive; ${PN}-tools: igmpctl, its bash completion and xpon-igmp-check;
# ${PN}-service (PACKAGECONFIG service): xpon_igmpd, its preload shims and
# systemd units; ${PN}-doc: the manual pages.
PACKAGES =+ "${PN}-tools ${PN}-service"
FILES:${PN}-tools = "${bindir}/igmpctl ${bindir}/xpon-igmp-check ${datadir}/bash-completion"
FILES:${PN}-service = "${bindir}/xpon_igmpd ${libdir}/xpon_igmp ${nonarch_libdir}/systemd"
# The shims are preloaded by name, never linked against: no -dev package
# for their .so names.
INSANE_SKIP:${PN}-service += "dev-so"
