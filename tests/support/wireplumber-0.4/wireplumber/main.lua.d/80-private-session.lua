-- A private session: no hardware of the machine. The *.lua.d folders of every configuration
-- directory are read as one list sorted by file name, and 90-enable-all.lua starts whatever
-- is still enabled then; this comes after the installed 50-*-config.lua files, which may
-- enable the monitors, and before it.
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
