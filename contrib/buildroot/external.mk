# SPDX-License-Identifier: MIT
# The packages of this BR2_EXTERNAL tree.
include $(sort $(wildcard $(BR2_EXTERNAL_XPON_IGMP_PATH)/package/*/*.mk))
