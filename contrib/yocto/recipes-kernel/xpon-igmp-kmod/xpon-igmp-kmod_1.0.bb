# SPDX-License-Identifier: GPL-2.0-only
SUMMARY = "Reference IGMP snooping module for libxpon_igmp"
DESCRIPTION = "Answers libxpon_igmp's private ioctl requests on br0 (or the \
device that the ifname parameter names) from the module model that the \
library's tests use, with a debugfs control side.  Needs Linux 5.15 or later."
# kmod/ is GPL-2.0-only; it compiles the model core of module/
# (igmp_control.c GPL-2.0-only or MIT, igmp_model.c MIT) and the protocol
# header of src/proto (MIT).
LICENSE = "GPL-2.0-only & (GPL-2.0-only | MIT) & MIT"
LIC_FILES_CHKSUM = "file://kmod/COPYING;md5=b234ee4d69f5fce4486a80fdaf4a4263 \
                    file://LICENSE;md5=080b7946dd217c8b9378d2f5de6c6c2d"

# The source: as for xpon-igmp (XPON_IGMP_GIT and SRCREV, or externalsrc).
XPON_IGMP_GIT ??= ""
SRC_URI = "${@'git://%s;protocol=https;branch=main' % d.getVar('XPON_IGMP_GIT') if d.getVar('XPON_IGMP_GIT') else ''}"
S = "${WORKDIR}/git"

inherit module

# Built outside the source tree: ${B} holds kmod/'s Makefile, Kbuild and
# sources as links, and Kbuild finds the model core and the protocol header
# in ${S} through XPON_IGMP_ROOT.  module.bbclass runs make in ${B} with
# KERNEL_SRC set, which kmod/Makefile builds against.
B = "${WORKDIR}/build"
do_configure() {
	mkdir -p ${B}
	for f in ${S}/kmod/Makefile ${S}/kmod/Kbuild ${S}/kmod/*.c; do
		ln -sf $f ${B}/
	done
}
EXTRA_OEMAKE:append = " XPON_IGMP_ROOT=${S}"
MODULES_INSTALL_TARGET = "modules_install"

RPROVIDES:${PN} += "kernel-module-xpon-igmp"
KERNEL_MODULE_AUTOLOAD += "xpon_igmp"
