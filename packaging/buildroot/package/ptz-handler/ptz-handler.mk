################################################################################
#
# ptz-handler
#
################################################################################

PTZ_HANDLER_VERSION = 1.0
PTZ_HANDLER_SITE = $(BR2_EXTERNAL_PTZ_HANDLER_PATH)/../..
PTZ_HANDLER_SITE_METHOD = local
# The development machine's build folders stay out of the copy.
PTZ_HANDLER_OVERRIDE_SRCDIR_RSYNC_EXCLUSIONS = --exclude='/build*' --exclude=node_modules
PTZ_HANDLER_LICENSE = Proprietary
# expat and openssl (libcrypto): the ONVIF service.
PTZ_HANDLER_DEPENDENCIES = libfcgi expat openssl $(call qstrip,$(BR2_PACKAGE_PTZ_HANDLER_CAMERA_SDK))

# cmake-package adds -DBUILD_TESTING=OFF, the toolchain (its sysroot is the
# staging directory, where the libraries and headers are searched for) and
# the prefix /usr. An empty header name: the vendor ships none.
PTZ_HANDLER_CONF_OPTS = \
	-DPTZ_PLATFORM=camera \
	-DCAMERA_CONF_LIBRARY=$(call qstrip,$(BR2_PACKAGE_PTZ_HANDLER_CONF_LIBRARY)) \
	-DCAMERA_INFO_LIBRARY=$(call qstrip,$(BR2_PACKAGE_PTZ_HANDLER_INFO_LIBRARY)) \
	-DCAMERA_DEBUG_LIBRARY=$(call qstrip,$(BR2_PACKAGE_PTZ_HANDLER_DEBUG_LIBRARY)) \
	-DCAMERA_CONF_HEADER=$(call qstrip,$(BR2_PACKAGE_PTZ_HANDLER_CONF_HEADER)) \
	-DCAMERA_INFO_HEADER=$(call qstrip,$(BR2_PACKAGE_PTZ_HANDLER_INFO_HEADER)) \
	-DCAMERA_DEBUG_HEADER=$(call qstrip,$(BR2_PACKAGE_PTZ_HANDLER_DEBUG_HEADER))

# The handler's own user, which the ONVIF service runs as too; the camera's
# processes must give their record, configuration socket and zoom queue to
# its group.
define PTZ_HANDLER_USERS
	ptz -1 ptz -1 * - - - ptz-handler
endef

$(eval $(cmake-package))
