#!/usr/bin/python3
"""Unlocks the login collection of the GNOME Keyring that keyring-session.sh started, without
the desktop's prompt (there is no display): through the daemon's own interface for this, with the
password that session created the collection with (one line end).

usage: keyring-unlock.py
"""

from gi.repository import Gio, GLib

SERVICE = "org.freedesktop.secrets"
ROOT = "/org/freedesktop/secrets"
LOGIN = "/org/freedesktop/secrets/collection/login"
PASSWORD = b"\n"


def main():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def call(interface, method, args, reply=None):
        return bus.call_sync(SERVICE, ROOT, interface, method, args,
                             GLib.VariantType(reply) if reply else None,
                             Gio.DBusCallFlags.NONE, -1, None)

    # The password travels as a secret of a plain session opened on this same connection.
    _, session = call("org.freedesktop.Secret.Service", "OpenSession",
                      GLib.Variant("(sv)", ("plain", GLib.Variant("s", ""))), "(vo)").unpack()
    call("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
         GLib.Variant("(o(oayays))", (LOGIN, (session, b"", PASSWORD, "text/plain"))))


if __name__ == "__main__":
    main()
