# SPDX-License-Identifier: GPL-2.0-only
SUMMARY = "Reference IGMP snooping module for libxpon_igmp"
DESCRIPTION = "Answers libxpon_igmp's private ioctl requests on br0 (or the \
device that the ifname parameter names) from the module model that the \
library's tests use, with a debugfs control side.  Needs Linux 5.15 or later."
LICENSE = "GPL-2.0-only"
LIC_FILES_CHKSUM = "file://kmod/COPYING;md5=b234ee4d69f5fce4486a80fdaf4a4263"

# The source is the project's tree this layer lies in.  A layer of its own
# sets SRC_URI and SRCREV to the project's repository instead.
inherit externalsrc
EXTERNALSRC ?= "${@os.path.abspath(os.path.join(d.getVar('THISDIR'), '../../../..'))}"
# Kbuild builds in kmod/ itself.
EXTERNALSRC_BUILD ?= "${EXTERNALSRC}"

inherit module

# module.bbclass runs "make" in ${S} with KERNEL_SRC set; kmod/Makefile
# takes KDIR, and Kbuild the project's tree (for the model core and the
# protocol header) from XPON_IGMP_ROOT.
MODULES_MODULE_SYMVERS_LOCATION = "kmod"
EXTRA_OEMAKE:append = " -C ${S}/kmod KDIR=${STAGING_KERNEL_DIR} XPON_IGMP_ROOT=${S}"
MODULES_INSTALL_TARGET = "modules_install"

RPROVIDES:${PN} += "kernel-module-xpon-igmp"
KERNEL_MODULE_AUTOLOAD += "xpon_igmp"
