# SPDX-License-Identifier: GPL-2.0-only
################################################################################
#
# xpon-igmp-kmod
#
################################################################################

# The source is the project's tree that this BR2_EXTERNAL tree lies in
# (contrib/buildroot).  To build another checkout, name it in local.mk:
#   XPON_IGMP_KMOD_OVERRIDE_SRCDIR = /path/to/checkout
XPON_IGMP_KMOD_VERSION = 1.0.0
XPON_IGMP_KMOD_SITE = $(BR2_EXTERNAL_XPON_IGMP_PATH)/../..
XPON_IGMP_KMOD_SITE_METHOD = local
# Buildroot copies the tree with rsync, less the checkout's own build trees.
XPON_IGMP_KMOD_OVERRIDE_SRCDIR_RSYNC_EXCLUSIONS = --exclude /build
# kmod/ is GPL-2.0-only; it compiles the model core of module/ and the
# protocol header of src/proto, under the licenses their SPDX lines name.
XPON_IGMP_KMOD_LICENSE = GPL-2.0-only (kmod), GPL-2.0-only or MIT (module/igmp_control.c), MIT (module/igmp_model.c, src/proto)
XPON_IGMP_KMOD_LICENSE_FILES = kmod/COPYING LICENSE

# Kbuild lives in kmod/ and finds the model core and the protocol header
# through XPON_IGMP_ROOT.
XPON_IGMP_KMOD_MODULE_SUBDIRS = kmod
XPON_IGMP_KMOD_MODULE_MAKE_OPTS = XPON_IGMP_ROOT=$(@D)

$(eval $(kernel-module))
$(eval $(generic-package))
