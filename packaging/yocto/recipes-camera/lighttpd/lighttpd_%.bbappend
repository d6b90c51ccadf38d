# ptz-handler's LAN form bounds logins with a Lua script run by mod_magnet
# (deploy/ptz-login.lua): lighttpd built with Lua (from meta-oe).
PACKAGECONFIG:append = " lua"
