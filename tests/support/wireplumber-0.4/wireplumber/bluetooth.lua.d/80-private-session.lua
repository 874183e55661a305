-- A private session: no bluetooth, and with it no logind (the bluetooth monitor is what
-- loads the logind module in WirePlumber 0.4).
bluez_monitor.enabled = false
