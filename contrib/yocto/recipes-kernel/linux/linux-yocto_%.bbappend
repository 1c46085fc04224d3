# SPDX-License-Identifier: MIT
# The kernel options of the bridge agent (xpon_igmpd serve --bridge) for
# linux-yocto, from the project's one fragment (contrib/kernel), which
# linux-yocto merges as it finds it in SRC_URI.  A distribution that needs
# none of them sets XPON_IGMP_KERNEL_OPTIONS = "0"; another kernel recipe
# merges the fragment itself (docs/building.md).
XPON_IGMP_KERNEL_OPTIONS ??= "1"
FILESEXTRAPATHS:prepend := "${THISDIR}/../../../kernel:"
SRC_URI:append = "${@' file://xpon_igmpd-bridge.cfg' if d.getVar('XPON_IGMP_KERNEL_OPTIONS') == '1' else ''}"
