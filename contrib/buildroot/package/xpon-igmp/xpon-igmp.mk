# SPDX-License-Identifier: MIT
################################################################################
#
# xpon-igmp
#
################################################################################

# The source is the project's tree that this BR2_EXTERNAL tree lies in
# (contrib/buildroot).  To build another checkout, name it in local.mk:
#   XPON_IGMP_OVERRIDE_SRCDIR = /path/to/checkout
# Either way Buildroot copies the tree with rsync, less the checkout's own
# build trees.
XPON_IGMP_VERSION = 1.0.0
XPON_IGMP_SITE = $(BR2_EXTERNAL_XPON_IGMP_PATH)/../..
XPON_IGMP_SITE_METHOD = local
XPON_IGMP_OVERRIDE_SRCDIR_RSYNC_EXCLUSIONS = --exclude /build
XPON_IGMP_LICENSE = MIT
XPON_IGMP_LICENSE_FILES = LICENSE
# The header, the .so link, the pkg-config file and the CMake package go to
# staging; target-finalize takes them (and an archive) off the target.
XPON_IGMP_INSTALL_STAGING = YES

XPON_IGMP_CONF_OPTS = \
	-DXPON_IGMP_TOOLS=$(if $(BR2_PACKAGE_XPON_IGMP_TOOLS),ON,OFF) \
	-DXPON_IGMP_SERVICE=$(if $(BR2_PACKAGE_XPON_IGMP_SERVICE),ON,OFF) \
	-DXPON_IGMP_BRIDGE=$(if $(BR2_PACKAGE_XPON_IGMP_BRIDGE),ON,OFF)

# The manual pages of the tools and of the service are written in scdoc.
ifneq ($(BR2_PACKAGE_XPON_IGMP_TOOLS)$(BR2_PACKAGE_XPON_IGMP_SERVICE),)
XPON_IGMP_DEPENDENCIES += host-scdoc
endif

# The bridge agent: libmnl, found through pkg-config; the kernel's options
# of the one fragment that every system's kernel takes.
ifeq ($(BR2_PACKAGE_XPON_IGMP_BRIDGE),y)
XPON_IGMP_DEPENDENCIES += libmnl host-pkgconf
XPON_IGMP_KERNEL_FRAGMENT = $(BR2_EXTERNAL_XPON_IGMP_PATH)/../kernel/xpon_igmpd-bridge.cfg
XPON_IGMP_KERNEL_OPTIONS = $(shell sed -n 's/^\(CONFIG_[A-Z0-9_]*\)=y$$/\1/p' $(XPON_IGMP_KERNEL_FRAGMENT))
define XPON_IGMP_LINUX_CONFIG_FIXUPS
	$(foreach opt,$(XPON_IGMP_KERNEL_OPTIONS),$(call KCONFIG_ENABLE_OPT,$(opt))$(sep))
endef
endif

# The service's user, as BusyBox init's script runs it (under systemd the
# unit has a user of its own); its settings' file and its script.
ifeq ($(BR2_PACKAGE_XPON_IGMP_SERVICE),y)
define XPON_IGMP_USERS
	xpon_igmp -1 xpon_igmp -1 * - - - xpon_igmpd, the IGMP snooping agent
endef
define XPON_IGMP_INSTALL_INIT_SYSV
	$(INSTALL) -D -m 0755 $(XPON_IGMP_PKGDIR)/S60xpon_igmpd $(TARGET_DIR)/etc/init.d/S60xpon_igmpd
endef
endif

# BR2_SHARED_STATIC_LIBS: the archive beside the shared library
# (BR2_STATIC_LIBS gives BUILD_SHARED_LIBS=OFF, the archive alone).
ifeq ($(BR2_SHARED_STATIC_LIBS),y)
XPON_IGMP_CONF_OPTS += -DXPON_IGMP_STATIC_TOO=ON
endif

$(eval $(cmake-package))
