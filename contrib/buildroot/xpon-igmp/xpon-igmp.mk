# SPDX-License-Identifier: MIT
################################################################################
#
# xpon-igmp
#
################################################################################

# The source is the project's tree this folder lies in; with the folder
# copied into a BR2_EXTERNAL tree, set XPON_IGMP_SITE to the project's tree.
XPON_IGMP_VERSION = 1.0.0
XPON_IGMP_SITE ?= $(XPON_IGMP_PKGDIR)/../../..
XPON_IGMP_SITE_METHOD = local
XPON_IGMP_LICENSE = MIT
XPON_IGMP_LICENSE_FILES = LICENSE
# The header, the .so link, the pkg-config file and the CMake package go to
# staging; target-finalize takes them (and an archive) off the target.
XPON_IGMP_INSTALL_STAGING = YES

XPON_IGMP_CONF_OPTS = -DXPON_IGMP_SERVICE=OFF

ifeq ($(BR2_PACKAGE_XPON_IGMP_TOOLS),y)
XPON_IGMP_CONF_OPTS += -DXPON_IGMP_TOOLS=ON
else
XPON_IGMP_CONF_OPTS += -DXPON_IGMP_TOOLS=OFF
endif

# BR2_SHARED_STATIC_LIBS: the archive beside the shared library
# (BR2_STATIC_LIBS gives BUILD_SHARED_LIBS=OFF, the archive alone).
ifeq ($(BR2_SHARED_STATIC_LIBS),y)
XPON_IGMP_CONF_OPTS += -DXPON_IGMP_STATIC_TOO=ON
endif

$(eval $(cmake-package))
