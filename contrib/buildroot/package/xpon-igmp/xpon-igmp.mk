# SPDX-License-Identifier: MIT
################################################################################
#
# xpon-igmp
#
################################################################################

# The source is the project's tree that this BR2_EXTERNAL tree lies in
# (contrib/buildroot).  To build another checkout, name it in local.mk:
#   XPON_IGMP_OVERRIDE_SRCDIR = /path/to/checkout
XPON_IGMP_VERSION = 1.0.0
XPON_IGMP_SITE = $(BR2_EXTERNAL_XPON_IGMP_PATH)/../..
XPON_IGMP_SITE_METHOD = local
XPON_IGMP_LICENSE = MIT
XPON_IGMP_LICENSE_FILES = LICENSE
# The header, the .so link, the pkg-config file and the CMake package go to
# staging; target-finalize takes them (and an archive) off the target.
XPON_IGMP_INSTALL_STAGING = YES

XPON_IGMP_CONF_OPTS = \
	-DXPON_IGMP_TOOLS=$(if $(BR2_PACKAGE_XPON_IGMP_TOOLS),ON,OFF) \
	-DXPON_IGMP_SERVICE=$(if $(BR2_PACKAGE_XPON_IGMP_SERVICE),ON,OFF)

# The manual pages of the tools and of the service are written in scdoc.
ifneq ($(BR2_PACKAGE_XPON_IGMP_TOOLS)$(BR2_PACKAGE_XPON_IGMP_SERVICE),)
XPON_IGMP_DEPENDENCIES += host-scdoc
endif

# BR2_SHARED_STATIC_LIBS: the archive beside the shared library
# (BR2_STATIC_LIBS gives BUILD_SHARED_LIBS=OFF, the archive alone).
ifeq ($(BR2_SHARED_STATIC_LIBS),y)
XPON_IGMP_CONF_OPTS += -DXPON_IGMP_STATIC_TOO=ON
endif

$(eval $(cmake-package))
