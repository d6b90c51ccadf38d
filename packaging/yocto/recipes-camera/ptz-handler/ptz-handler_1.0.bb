SUMMARY = "The camera's pan/tilt/zoom request handler, its ONVIF service, its control page and web server"
DESCRIPTION = "A FastCGI handler linked against the camera's own configuration, \
lens-information and debug libraries, and the ONVIF service beside it, behind \
lighttpd, started at boot."
LICENSE = "CLOSED"

# The source is this repository. Point at your copy of it, e.g. in local.conf:
#   INHERIT += "externalsrc"
#   EXTERNALSRC:pn-ptz-handler = "/path/to/ptz-handler"
# or give SRC_URI and SRCREV in a bbappend.

# The camera's libraries: the recipe that puts them (and the vendor's headers,
# if any) into the sysroot, and their names as searched for there (or full
# paths). Header names as an #include gives them; empty when none is shipped.
# Set these in a bbappend or local.conf.
PTZ_CAMERA_SDK ??= ""
PTZ_CAMERA_CONF_LIBRARY ??= ""
PTZ_CAMERA_INFO_LIBRARY ??= ""
PTZ_CAMERA_DEBUG_LIBRARY ??= ""
PTZ_CAMERA_CONF_HEADER ??= ""
PTZ_CAMERA_INFO_HEADER ??= ""
PTZ_CAMERA_DEBUG_HEADER ??= ""

# expat and openssl (libcrypto): the ONVIF service.
DEPENDS = "fcgi expat openssl ${PTZ_CAMERA_SDK}"
# The LAN form: lighttpd with TLS and a login (mod_magnet runs the bound on
# logins, ptz-login.lua: lighttpd_%.bbappend builds lighttpd with Lua),
# spawn-fcgi for the handler, bash and openssl for ptz-lan (the certificate)
# and ptz-user.
RDEPENDS:${PN} = "bash openssl-bin spawn-fcgi lighttpd \
    lighttpd-module-access lighttpd-module-accesslog lighttpd-module-auth lighttpd-module-authn-file \
    lighttpd-module-fastcgi lighttpd-module-indexfile lighttpd-module-magnet lighttpd-module-openssl \
    lighttpd-module-setenv lighttpd-module-staticfile"

inherit cmake update-rc.d useradd

EXTRA_OECMAKE = "-DBUILD_TESTING=OFF \
    -DPTZ_PLATFORM=camera \
    -DCAMERA_CONF_LIBRARY=${PTZ_CAMERA_CONF_LIBRARY} \
    -DCAMERA_INFO_LIBRARY=${PTZ_CAMERA_INFO_LIBRARY} \
    -DCAMERA_DEBUG_LIBRARY=${PTZ_CAMERA_DEBUG_LIBRARY} \
    -DCAMERA_CONF_HEADER=${PTZ_CAMERA_CONF_HEADER} \
    -DCAMERA_INFO_HEADER=${PTZ_CAMERA_INFO_HEADER} \
    -DCAMERA_DEBUG_HEADER=${PTZ_CAMERA_DEBUG_HEADER} \
    -DPTZ_INIT_SCRIPT_NAME=ptz-handler"

# cmake --install puts the start script in /etc/init.d; update-rc.d links it.
INITSCRIPT_NAME = "ptz-handler"
INITSCRIPT_PARAMS = "defaults 60"

FILES:${PN} += "${datadir}/ptz-handler"

# The handler's own user, which the ONVIF service runs as too; the camera's
# processes must give their record, configuration socket and zoom queue to
# its group.
USERADD_PACKAGES = "${PN}"
USERADD_PARAM:${PN} = "--system --no-create-home --home-dir /nonexistent --shell /bin/false --user-group ptz"
