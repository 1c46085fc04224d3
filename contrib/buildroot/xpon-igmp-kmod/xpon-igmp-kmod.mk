# SPDX-License-Identifier: GPL-2.0-only
################################################################################
#
# xpon-igmp-kmod
#
################################################################################

# The source is the project's tree this folder lies in; with the folder
# copied into a BR2_EXTERNAL tree, set XPON_IGMP_KMOD_SITE to the project's
# tree.
XPON_IGMP_KMOD_VERSION = 1.0.0
XPON_IGMP_KMOD_SITE ?= $(XPON_IGMP_KMOD_PKGDIR)/../../..
XPON_IGMP_KMOD_SITE_METHOD = local
XPON_IGMP_KMOD_LICENSE = GPL-2.0-only
XPON_IGMP_KMOD_LICENSE_FILES = kmod/COPYING

# Kbuild lives in kmod/ and finds the model core and the protocol header
# through XPON_IGMP_ROOT.
XPON_IGMP_KMOD_MODULE_SUBDIRS = kmod
XPON_IGMP_KMOD_MODULE_MAKE_OPTS = XPON_IGMP_ROOT=$(@D)

$(eval $(kernel-module))
$(eval $(generic-package))
