# SPDX-License-Identifier: MIT
SUMMARY = "Control library of the xPON IGMP snooping module"
DESCRIPTION = "libxpon_igmp.so.1 reads and writes the settings and tables of the \
gateway's IGMP snooping module with private ioctl requests on br0; igmpctl \
shows and changes them from the shell."
LICENSE = "MIT"
LIC_FILES_CHKSUM = "file://LICENSE;md5=080b7946dd217c8b9378d2f5de6c6c2d"

# The source is the project's tree this layer lies in.  A layer of its own
# sets SRC_URI and SRCREV to the project's repository instead.
inherit externalsrc
EXTERNALSRC ?= "${@os.path.abspath(os.path.join(d.getVar('THISDIR'), '../../../..'))}"
EXTERNALSRC_BUILD ?= "${WORKDIR}/build"

inherit cmake pkgconfig

EXTRA_OECMAKE = "-DBUILD_TESTING=OFF -DXPON_IGMP_SERVICE=OFF"

PACKAGECONFIG ??= "tools"
PACKAGECONFIG[tools] = "-DXPON_IGMP_TOOLS=ON,-DXPON_IGMP_TOOLS=OFF,scdoc-native"

# ${PN}: the library (libxpon_igmp.so.1); ${PN}-dev: the header, the .so
# link, the pkg-config file and the CMake package; ${PN}-staticdev: an
# archive; ${PN}-tools: igmpctl, its bash completion and xpon-igmp-check;
# ${PN}-doc: their manual pages.
PACKAGES =+ "${PN}-tools"
FILES:${PN}-tools = "${bindir}/igmpctl ${bindir}/xpon-igmp-check ${datadir}/bash-completion"
