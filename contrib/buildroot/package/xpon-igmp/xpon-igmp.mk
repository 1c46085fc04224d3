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

ifeq ($(BR2_PACKAGE_XPON_IGMP_TOOLS),y)
XPON_IGMP_CONF_OPTS += -DXPON_IGMP_TOOLS=ON
# The tools' manual pages are written in scdoc.
XPON_IGMP_DEPENDENCIES += host-scdoc
else
XPON_IGMP_CONF_OPTS += -DXPON_IGMP_TOOLS=OFF
endif

ifeq ($(BR2_PACKAGE_XPON_IGMP_SERVICE),y)
XPON_IGMP_CONF_OPTS += -DXPON_IGMP_SERVICE=ON
# Its manual page too.
XPON_IGMP_DEPENDENCIES += host-scdoc
else
XPON_IGMP_CONF_OPTS += -DXPON_IGMP_SERVICE=OFF
endif

# BR2_SHARED_STATIC_LIBS: the archive beside the shared library
# (BR2_STATIC_LIBS gives BUILD_SHARED_LIBS=OFF, the archive alone).
ifeq ($(BR2_SHARED_STATIC_LIBS),y)
XPON_IGMP_CONF_OPTS += -DXPON_IGMP_STATIC_TOO=ON
endif

$(eval $(cmake-package))
